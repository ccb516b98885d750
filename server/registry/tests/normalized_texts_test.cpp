#include "server/registry/normalized_texts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

namespace server::registry::tests::normalized_texts_test {
namespace {

std::string text(size_t i) { return fmt::format("RETURN {}", i); }

NormalizedText entry_with(std::string value) {
  NormalizedText entry{.text = "RETURN $__sp0", .parameters = {}, .columns = {"$__sp0"}, .fields = {value}};
  entry.parameters.emplace_back("__sp0", cypher::CypherValue(std::string_view(value)));
  return entry;
}

// A text kept is found as kept; the others are not.
TEST(NormalizedTexts, FindsWhatWasKept) {
  NormalizedTexts texts;
  texts.keep(text(1), entry_with("1"));
  const auto found = texts.find(text(1));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->text, "RETURN $__sp0");
  ASSERT_EQ(found->parameters.size(), 1u);
  EXPECT_EQ(found->parameters[0].second.as_string(), "1");
  EXPECT_EQ(found->fields, std::vector<std::string>{"1"});
  EXPECT_EQ(texts.find(text(2)), nullptr);
  EXPECT_EQ(texts.find("RETURN 1 "), nullptr) << "the key is the exact text";
  // The first entry kept stays: another session kept it meanwhile.
  texts.keep(text(1), entry_with("other"));
  EXPECT_EQ(texts.find(text(1))->fields, std::vector<std::string>{"1"});
  EXPECT_EQ(texts.size(), 1u);
}

// Full, a new entry replaces one that was not found since the hand last
// passed: texts found again and again stay.
TEST(NormalizedTexts, KeepsTheTextsFoundAgain) {
  NormalizedTexts texts(NormalizedTexts::Limits{.entries = 4, .bytes = size_t{1} << 20});
  for (size_t i = 0; i < 4; ++i) texts.keep(text(i), entry_with("x"));
  for (size_t round = 0; round < 20; ++round) {
    ASSERT_NE(texts.find(text(0)), nullptr) << round;
    ASSERT_NE(texts.find(text(2)), nullptr) << round;
    texts.keep(text(100 + round), entry_with("x"));
    EXPECT_EQ(texts.size(), 4u);
  }
  EXPECT_NE(texts.find(text(119)), nullptr) << "the newest is kept";
  EXPECT_EQ(texts.find(text(1)), nullptr);
  EXPECT_EQ(texts.find(text(3)), nullptr);
}

// The bytes are bounded as well as the entries: an entry too large for its
// share is never kept, and smaller ones make room by evicting.
TEST(NormalizedTexts, HoldsNoMoreThanItsBytes) {
  const NormalizedText small = entry_with("x");
  const size_t each = NormalizedTexts::estimate(text(0), small);
  NormalizedTexts texts(NormalizedTexts::Limits{.entries = 1000, .bytes = 20 * each});
  for (size_t i = 0; i < 100; ++i) {
    texts.keep(text(i), entry_with("x"));
    ASSERT_LE(texts.bytes(), 20 * each);
  }
  EXPECT_GE(texts.size(), 15u);
  EXPECT_NE(texts.find(text(99)), nullptr);

  NormalizedText large = entry_with(std::string(2 * each, 'y'));
  texts.keep("RETURN 'large'", std::move(large));
  EXPECT_EQ(texts.find("RETURN 'large'"), nullptr) << "more than its share of the bytes";

  NormalizedTexts none(NormalizedTexts::Limits{.entries = 0, .bytes = size_t{1} << 20});
  none.keep(text(0), entry_with("x"));
  EXPECT_EQ(none.find(text(0)), nullptr);
  EXPECT_EQ(none.bytes(), 0u);

  texts.clear();
  EXPECT_EQ(texts.size(), 0u);
  EXPECT_EQ(texts.bytes(), 0u);
}

// An entry found stays whole while evictions and clears go on around it,
// and lookups on many threads run beside insertions.
TEST(NormalizedTexts, EntriesOutliveTheirEvictionAcrossThreads) {
  NormalizedTexts texts(NormalizedTexts::Limits{.entries = 8, .bytes = size_t{1} << 20});
  texts.keep(text(0), entry_with("0"));
  const auto held = texts.find(text(0));
  ASSERT_NE(held, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&texts, t] {
      for (size_t i = 0; i < 2000; ++i) {
        const size_t n = (i * 7 + t) % 32;
        if (const auto found = texts.find(text(n)))
          EXPECT_EQ(found->fields, std::vector<std::string>{fmt::format("{}", n)});
        else
          texts.keep(text(n), entry_with(fmt::format("{}", n)));
        if (t == 0 && i % 500 == 0) texts.clear();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(texts.size(), 8u);
  EXPECT_EQ(held->fields, std::vector<std::string>{"0"});
  EXPECT_EQ(held->parameters[0].second.as_string(), "0");
}

}  // namespace
}  // namespace server::registry::tests::normalized_texts_test
