/*
 * Checks parse_bookmark against a table of accepted and refused texts, then checks that a stamp
 * written by format_bookmark is read back unchanged.
 */
#include "server/bolt/session/bookmarks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace server::bolt::session::tests::bookmarks_test {
namespace {

TEST(Bookmarks, ParseTable) {
  using core::tx::HybridTimestamp;
  // The accepted form is "FB:", a physical number, a colon and a logical number, where either
  // number may carry one plus sign. The largest 64-bit and 32-bit values are taken, and one more
  // in either part gives nullopt instead of wrapping round to 0.
  const struct {
    std::string text;
    std::optional<HybridTimestamp> stamp;
  } cases[] = {
      {"FB:12:3", HybridTimestamp{12, 3}},
      {"FB:+12:+3", HybridTimestamp{12, 3}},
      {"FB:0:0", HybridTimestamp{0, 0}},
      {"FB:18446744073709551615:4294967295", HybridTimestamp{18446744073709551615u, 4294967295u}},
      {"FB:12", std::nullopt},                      // no logical part
      {"FB:12:", std::nullopt},                     // an empty one
      {"FB::3", std::nullopt},                      // an empty physical part
      {"FB:-1:0", std::nullopt},                    // a sign
      {"FB:++1:0", std::nullopt},                   // two of them
      {"FB:1:2:3", std::nullopt},                   // a second colon
      {"FB:1 :2", std::nullopt},                    // any other character
      {"FB:18446744073709551616:0", std::nullopt},  // 2^64
      {"FB:1:4294967296", std::nullopt},            // 2^32
      {"FB:", std::nullopt},
      {"fb:1:2", std::nullopt},
      {"other:format:42", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<HybridTimestamp> got = parse_bookmark(c.text);
    // Asserting that both sides agree lets the block below read the expected stamp whenever a
    // result exists.
    ASSERT_EQ(got.has_value(), c.stamp.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->physical, c.stamp->physical) << c.text;
      EXPECT_EQ(got->logical, c.stamp->logical) << c.text;
    }
  }
  // What COMMIT answers parses back to its stamp.
  const HybridTimestamp stamp{1'765'000'000'000, 7};
  const std::optional<HybridTimestamp> back = parse_bookmark(format_bookmark(stamp));
  ASSERT_TRUE(back);
  // Comparing the formatted text checks both numbers at once and pins the exact spelling, with no
  // plus sign or padding.
  EXPECT_EQ(format_bookmark(*back), "FB:1765000000000:7");
}

}  // namespace
}  // namespace server::bolt::session::tests::bookmarks_test
