/*
 * Checks the text message() gives for graph, syntax, type, semantic and runtime errors, including
 * the prefix each kind adds, and that the stored alternative can be read back.
 */
#include "cypher/executor/query_error.h"

#include <gtest/gtest.h>

namespace cypher::executor {
namespace {

TEST(QueryError, DisplayTexts) {
  // Order matters: the checks after the loop take case 0 as the graph error and case 1 as the
  // syntax error.
  const std::vector<std::pair<QueryError, std::string>> cases = {
      {core::StorageError(core::StorageError::NodeNotFound{core::NodeId{7}}), "graph error: node node#7 not found"},
      {QueryError::syntax("expected RParen, found Comma", 12),
       "syntax error at position 12: expected RParen, found Comma"},
      {QueryError::type("cannot add"), "type error: cannot add"},
      {QueryError::semantic("unknown function 'f'"), "semantic error: unknown function 'f'"},
      {QueryError::runtime("query timed out"), "runtime error: query timed out"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
  EXPECT_TRUE(cases[0].first.is<QueryError::Graph>());
  EXPECT_EQ(cases[1].first.get_if<QueryError::Syntax>()->position, 12u);
}

}  // namespace
}  // namespace cypher::executor
