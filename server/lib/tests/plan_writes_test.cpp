/*
 * Prepares each query against a default-constructed store and checks whether its plan is reported
 * as needing the writer.
 */
#include "server/lib/plan_writes.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/executor/prepared_query.h"

namespace server::lib::tests::plan_writes_test {
namespace {

// The plan decides, not the words: the keyword test's misses and false
// alarms both come out right.
TEST(PlanNeedsWriter, FromThePlanNotTheWords) {
  // The UNION query writes only in its second branch, so looking at the first alone would give the
  // wrong answer. The `'set'` query holds a keyword only inside a string literal.
  const struct {
    const char* query;
    bool needs_writer;
  } cases[] = {
      {"ANALYZE GRAPH", true},
      {"CREATE INDEX i FOR (n:A) ON (n.x)", true},
      {"DROP INDEX i", true},
      {"MATCH (n) SET n.x = 1", true},
      {"UNWIND [1, 2] AS x CREATE (:A {x: x})", true},
      {"MATCH (n) RETURN n.x AS x UNION MATCH (m) SET m.y = 1 RETURN m.x AS x", true},
      {"SHOW INDEXES", false},
      {"SHOW CONSTRAINTS", false},
      {"MATCH (n) RETURN 'set' AS word", false},
      {"RETURN 1", false},
  };
  const core::graph::GraphStore store;
  for (const auto& c : cases) {
    auto prepared = cypher::executor::prepare_query(store, c.query, {});
    // A query that fails to prepare ends the test here, because the next line dereferences the
    // result.
    ASSERT_TRUE(prepared) << c.query << ": " << prepared.error().message();
    EXPECT_EQ(plan_needs_writer(prepared->plan), c.needs_writer) << c.query;
  }
}

}  // namespace
}  // namespace server::lib::tests::plan_writes_test
