#include "server/lib/is_write_query.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace server::lib::tests::is_write_query_test
