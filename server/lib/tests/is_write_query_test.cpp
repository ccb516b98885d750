/*
 * Checks a yes-or-no guess, made from the query's text alone, of whether the query writes. A table
 * of hand-picked texts fixes the answers, including the false alarms that a purely textual test
 * accepts. A second test then compares the function with a slow reference search on random
 * strings, so the two must agree even where keywords are joined or split.
 */
#include "server/lib/is_write_query.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <string_view>

namespace server::lib::tests::is_write_query_test {
namespace {

TEST(IsWriteQuery, WholeWordsInAnyCase) {
  struct Case {
    std::string_view text;
    bool write;
  };
  const Case cases[] = {
      {"", false},
      {"RETURN 1", false},
      {"CREATE (n)", true},
      {"create (n)", true},
      {"MATCH (n) sEt n.x = 1", true},
      {"MATCH (n) DETACH DELETE n", true},
      {"MATCH (n) REMOVE n:A", true},
      {"MERGE (n:A)", true},
      {"DROP INDEX i", true},
      {"CREATE INDEX FOR (n:A) ON (n.x)", true},
      // Word characters around the keyword hide it; anything else is a boundary.
      {"MATCH (n) RETURN n.created", false},
      {"MATCH (n) RETURN n.create_time", true},
      {"MATCH (n) RETURN n.set", true},
      {"RETURN 1 AS drop", true},
      {"RETURN 1 AS merge2", false},
      {"RETURN 2merge", false},
      {"MATCH (n) RETURN n SKIP 1 OFFSET", false},
      {"RESET", false},
      {"EMERGE", false},
      {"SETTINGS", false},
      {"CALL db.labels()", false},
      {"CREATE", true},
      {"(create)", true},
      {"x\xC3\xA9set\xC3\xA9", true},
      // Literals and comments count too.
      {"RETURN 'Drop'", true},
      {"RETURN 1 // delete later", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_write_query(c.text), c.write) << c.text;
}

// One pass over the words answers as looking for each keyword at every
// offset with a boundary on both sides.
TEST(IsWriteQuery, OnePassOverTheWordsAnswersAsASearchForEachKeyword) {
  const auto each_keyword = [](std::string_view text) {
    // ASCII letters and digits only: the underscore and the bytes of a UTF-8 letter are
    // boundaries, so `create_time` holds a whole keyword and `created` does not.
    const auto word_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    for (std::string_view keyword : {"create", "set", "delete", "remove", "merge", "drop"}) {
      // Adding the keyword's length to j keeps the bound right for a text shorter than the
      // keyword, where subtracting the sizes would wrap around.
      for (size_t j = 0; j + keyword.size() <= text.size(); ++j) {
        if (j > 0 && word_char(text[j - 1])) continue;
        if (j + keyword.size() < text.size() && word_char(text[j + keyword.size()])) continue;
        size_t i = 0;
        while (i < keyword.size() && std::tolower(static_cast<unsigned char>(text[j + i])) == keyword[i]) ++i;
        if (i == keyword.size()) return true;
      }
    }
    return false;
  };
  // Pieces such as "se" and "t" can join into a keyword, "x" and "2" hide a keyword beside them,
  // and the last four leave it visible.
  const std::string_view pieces[] = {"create", "SET", "dElEtE", "remove", "Merge", "drop", "se", "t",
                                     "dro",    "p",   "x",      "2",      "_",     " ",    "(",  "\xC3\xA9"};
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  // Zero pieces are possible, so the empty text is covered too.
  std::uniform_int_distribution<size_t> count(0, 6);
  for (int round = 0; round < 50'000; ++round) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
    ASSERT_EQ(is_write_query(text), each_keyword(text)) << text;
  }
}

}  // namespace
}  // namespace server::lib::tests::is_write_query_test
