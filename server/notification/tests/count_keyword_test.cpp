/*
 * Pins the keyword count as a plain substring count: case is ignored on both sides, word
 * boundaries do not matter, and overlaps count.
 */
#include "server/notification/count_keyword.h"

#include <gtest/gtest.h>

#include <string>

namespace server::notification::tests::count_keyword_test {
namespace {

TEST(CountKeyword, CountsPlainCaseInsensitiveSubstrings) {
  struct Case {
    std::string text;
    uint64_t match;
    uint64_t union_count;
  };
  const Case cases[] = {
      {"MATCH (a) MATCH (b) RETURN a, b", 2, 0},
      {"match (a) return a UNION match (b) return b", 2, 1},
      {"MATCH (a:Matchbox) RETURN a", 2, 0},  // no word boundary needed
      {"MATC", 0, 0},
      {"", 0, 0},
      {"mAtCh", 1, 0},
      {"UNION", 0, 1},
      {"\xC3\x89MATCH", 1, 0},
      {"M\xC1TCH", 0, 0},  // a byte above 127 is never a letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_keyword(c.text, "MATCH"), c.match) << c.text;
    // The keyword is given in lower case here and in capitals above, so folding is tested on the
    // keyword side too.
    EXPECT_EQ(count_keyword(c.text, "union"), c.union_count) << c.text;
  }
}

TEST(CountKeyword, CountsOverlappingOccurrences) {
  // Seven equal bytes leave 7 - 5 + 1 = 3 start positions, and each one matches.
  EXPECT_EQ(count_keyword("aaaaaaa", "aaaaa"), 3u);
  EXPECT_EQ(count_keyword("MATCH", "MATC"), 0u) << "only five-byte keywords count";
}

}  // namespace
}  // namespace server::notification::tests::count_keyword_test
