#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/platform/clock.h"
#include "cypher/frame/query_context.h"
#include "cypher/functions/text_search.h"

namespace cypher::functions::tests::text_search_test {
namespace {

// The occurrences a plain left-to-right search finds, each search resuming
// behind the last occurrence: what TextSearch must give, in any text.
std::vector<size_t> plain_occurrences(std::string_view text, std::string_view search) {
  std::vector<size_t> out;
  for (size_t at = text.find(search); at != std::string_view::npos;
       at = text.find(search, at + search.size()))
    out.push_back(at);
  return out;
}

std::vector<size_t> occurrences(std::string_view text, std::string_view search) {
  std::vector<size_t> out;
  TextSearch finder(text, search);
  EXPECT_TRUE(finder
                  .for_each([&](size_t at, size_t length) -> QueryExpected<void> {
                    EXPECT_EQ(length, search.size());
                    out.push_back(at);
                    return {};
                  })
                  .has_value());
  return out;
}

TEST(TextSearch, FindsWhatAPlainSearchFinds) {
  constexpr size_t kWindow = TextSearch::kWindowBytes;
  struct Case {
    std::string text;
    std::string search;
  };
  std::vector<Case> cases = {
      {"", "a"},
      {"a", "a"},
      {"aaa", "aa"},  // non-overlapping, from the left
      {"abcabc", "abc"},
      {"abc", "abcd"},
      {std::string(1000, 'a'), std::string(300, 'a') + "b"},
      {std::string(1000, 'a') + "b", std::string(300, 'a') + "b"},
      // Across the end of the first window, and at its last places.
      {std::string(kWindow - 2, 'x') + "abcd" + std::string(10, 'x'), "abcd"},
      {std::string(kWindow - 1, 'x') + "ab", "ab"},
      {std::string(kWindow, 'x') + "ab", "ab"},
      {std::string(3 * kWindow + 7, 'a'), "aaa"},
      // A search text longer than a window, found past the first one.
      {std::string(kWindow / 2, 'b') + std::string(kWindow + 5, 'a') + std::string(kWindow, 'b') +
           std::string(kWindow + 5, 'a'),
       std::string(kWindow + 5, 'a')},
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string text(rng() % 64, 'a');
    for (char& c : text) c = "ab"[rng() % 2];
    std::string search(1 + rng() % 4, 'a');
    for (char& c : search) c = "ab"[rng() % 2];
    cases.push_back({text, search});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + c.search.substr(0, 20));
    const std::vector<size_t> want = plain_occurrences(c.text, c.search);
    EXPECT_EQ(occurrences(c.text, c.search), want);
    EXPECT_EQ(count_occurrences(c.text, c.search).value(), want.size());
    EXPECT_EQ(text_contains(c.text, c.search).value(), !want.empty());
  }
}

TEST(TextSearch, AnEmptySearchTextOccursAtEveryCharacterBoundary) {
  // Two-, three- and four-byte characters, and a stray continuation byte
  // that counts as a character of its own.
  EXPECT_EQ(occurrences("", ""), (std::vector<size_t>{0}));
  EXPECT_EQ(occurrences("aé€😀\x80z", ""), (std::vector<size_t>{0, 1, 3, 6, 10, 11, 12}));
  EXPECT_TRUE(text_contains("abc", "").value());
}

// A search of a long text looks at the deadline between windows and as
// occurrences pile up, so one CONTAINS, split or replace over a long text
// stops with the query; a short one never reads the clock.
TEST(TextSearch, ReadsTheDeadlineOfTheQueryAsItGoes) {
  const frame::QueryContextScope scope(
      std::make_shared<frame::QueryContext>(ValueMap{}, core::platform::clock::monotonic_nanos()));
  const std::string long_text(8 * TextSearch::kWindowBytes, 'a');
  for (const std::string& search :
       {std::string("b"), std::string(300, 'a') + "b", std::string(5000, 'a') + "b"}) {
    auto found = text_contains(long_text, search);
    ASSERT_FALSE(found.has_value()) << search.size();
    EXPECT_EQ(found.error().kind(), QueryError::Kind::Timeout);
  }
  auto counted = count_occurrences(long_text, "a");
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind(), QueryError::Kind::Timeout);
  auto every = count_occurrences(std::string(TextSearch::kWindowBytes / 16, 'a'), "");
  ASSERT_FALSE(every.has_value());
  EXPECT_EQ(every.error().kind(), QueryError::Kind::Timeout);
  // Within one window and a few occurrences: the answer, whatever the time.
  EXPECT_FALSE(text_contains(std::string(1000, 'a'), "b").value());
  EXPECT_EQ(count_occurrences("a,b,c", ",").value(), 2u);
}

}  // namespace
}  // namespace cypher::functions::tests::text_search_test
