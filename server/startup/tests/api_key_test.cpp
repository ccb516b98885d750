/*
 * Tests the making of a random API key and the check of a configured one. Callbacks that play the
 * entropy source drive the short-read and failure paths with known bytes and results.
 */
#include "server/startup/api_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace server::startup::tests::api_key_test {
namespace {

using ::testing::MatchesRegex;

// MatchesRegex must match the whole key, so one with extra characters or upper-case digits fails
// too.
TEST(ApiKeyTest, GeneratedKeysArePrefixAndThirtyTwoHexDigits) {
  const auto first = generate_api_key();
  const auto second = generate_api_key();
  ASSERT_TRUE(first && second);
  EXPECT_THAT(*first, MatchesRegex("skv_[0-9a-f]{32}"));
  EXPECT_NE(*first, *second);
}

TEST(ApiKeyTest, BytesAreWrittenInOrderThroughShortReads) {
  // Hands out 0x00, 0x01, ... in reads of at most 5 bytes.
  uint8_t next = 0;
  std::vector<size_t> asked;
  const auto key = generate_api_key([&](uint8_t* buf, size_t len) -> int64_t {
    asked.push_back(len);
    const size_t n = std::min<size_t>(len, 5);
    // Multiplying by 17 doubles a hex digit: 1 becomes 0x11 and 15 becomes 255, or 0xff. A lost,
    // repeated or swapped byte therefore shows in the key.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(next++ * 17);
    return static_cast<int64_t>(n);
  });
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "skv_00112233445566778899aabbccddeeff");
  // Each call asks only for what the 16 bytes still lack, so three reads of 5 leave 1 for the
  // last.
  EXPECT_EQ(asked, (std::vector<size_t>{16, 11, 6, 1}));
}

TEST(ApiKeyTest, AFailingSourceEndsStartUp) {
  // A negative result is a negated errno. A count of 0 makes no progress and 17 is more than was
  // asked, so both are errors rather than short reads.
  const std::pair<int64_t, std::string_view> cases[] = {
      {-ENOSYS, "failed to generate random API key: Function not implemented"},
      {0, "failed to generate random API key: the entropy source returned 0 bytes when 16 were asked"},
      {17, "failed to generate random API key: the entropy source returned 17 bytes when 16 were asked"},
  };
  for (const auto& [result, message] : cases) {
    const auto key = generate_api_key([&](uint8_t*, size_t) { return result; });
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), message);
  }
}

TEST(ApiKeyTest, AConfiguredKeyMustBeginWithThePrefixAndBePresentable) {
  for (const std::string_view good : {"skv_", "skv_abc", "skv_!~{}&=#%\"'"})
    EXPECT_EQ(settle_api_key(std::string(good)), std::string(good));
  // The prefix must match in case and position, and a leading space is not trimmed away.
  for (const std::string_view bad : {"", "skv", "SKV_abc", "xskv_", " skv_abc"})
    EXPECT_EQ(settle_api_key(std::string(bad)).error(), "API key must start with 'skv_' prefix") << bad;
  // No header could carry these: a server started with one would let no one in.
  for (const std::string_view bad : {"skv_ with spaces", "skv_abc ", "skv_\u00e9", "skv_a\tb", "skv_a\x7f"})
    EXPECT_EQ(settle_api_key(std::string(bad)).error(),
              "API key may hold only visible ASCII characters, without spaces")
        << bad;
  const auto generated = settle_api_key(std::nullopt);
  ASSERT_TRUE(generated);
  // Four characters of prefix and 32 hex digits.
  EXPECT_EQ(generated->size(), 36U);
}

}  // namespace
}  // namespace server::startup::tests::api_key_test
