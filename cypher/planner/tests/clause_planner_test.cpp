/*
 * Pins the plan tree expected for each statement in a table, written as text with inputs indented
 * below the operator that reads them. A tree is read from the bottom up: the last lines are the
 * EmptyRow or scan the rows start from, and the first line is the operator that gives the result.
 * The one test registers two procedures, hands the table to expect_plans, then takes the
 * procedures out again, in that order.
 */
#include <gtest/gtest.h>

#include "cypher/planner/tests/plan_text.h"
#include "cypher/procedure/procedure_registry.h"

namespace cypher::planner::tests::clause_planner_test {
namespace {

using testing::expect_plans;
using Case = testing::PlanCase;

// Every clause kind on top of the plan so far.
TEST(ClausePlannerTest, EveryClauseKind) {
  // CALL is checked against the thread's registry.
  procedure::registry().add({"p.q", {{"a", procedure::ArgType::Integer}}, {{"out", 0}}, {}});
  // Without arguments p.r can be called bare or with empty parentheses, and the plans keep the two
  // apart, as `p.r` and `p.r()`.
  procedure::registry().add({"p.r", {}, {{"x", 0}, {"y", 0}}, {}});
  const Case cases[] = {
      {"CREATE (a)-[:T]->(b)", R"(
CreateRelationship (a)-[:T]->(b)
  CreateNode (b)
    CreateNode (a)
      EmptyRow
)"},
      {"CREATE (a)<-[:T]-(b)", R"(
CreateRelationship (b)-[:T]->(a)
  CreateNode (b)
    CreateNode (a)
      EmptyRow
)"},
      {"MATCH (a) CREATE (a)-[:T]->(b)", R"(
CreateRelationship (a)-[:T]->(b)
  CreateNode (b)
    AllNodesScan a
)"},
      {"CREATE (a), (a)-[:T]->(b)", R"(
CreateRelationship (a)-[:T]->(b)
  CreateNode (b)
    CreateNode (a)
      EmptyRow
)"},
      {"CREATE ()-[:T]->()", R"(
CreateRelationship (__anon_create_0)-[:T]->(__anon_create_1)
  CreateNode (__anon_create_1)
    CreateNode (__anon_create_0)
      EmptyRow
)"},
      {"CREATE (a)-[r:T {w: 1}]->(b)", R"(
CreateRelationship (a)-[r:T {w: 1}]->(b)
  CreateNode (b)
    CreateNode (a)
      EmptyRow
)"},
      {"MERGE (a:L {k: 1}) ON CREATE SET a.c = 1", R"(
Merge (a:L {k: 1}) on_create=[a.c = 1]
  EmptyRow
)"},
      {"MERGE p = (a)-[:T]->()", R"(
BindPath p nodes=[a, __merge_1] rels=[__merge_0]
  Merge p = (a)-[__merge_0:T]->(__merge_1)
    EmptyRow
)"},
      {"MERGE (a)-[:T]->() ON MATCH SET a.seen = true", R"(
Merge (a)-[:T]->() on_match=[a.seen = true]
  EmptyRow
)"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a", R"(
Projection a
  OptionalExpand optional_variables=[a, b]
    AllNodesScan a
    Filter b.x = 1
      Expand(All) (a)-[__anon_rel_0]->(b)
        EmptyRow
)"},
      {"UNWIND [1, 2] AS x MATCH (n) RETURN n", R"(
Projection n
  CartesianProduct
    Unwind [1, 2] AS x
      EmptyRow
    AllNodesScan n
)"},
      {"CALL p.q(1) YIELD out AS x RETURN x", R"(
Projection x
  ProcedureCall p.q(1) yield=[out AS x]
    EmptyRow
)"},
      {"CALL p.r YIELD *", R"(
ProcedureCall p.r
  EmptyRow
)"},
      {"CALL p.r()", R"(
ProcedureCall p.r()
  EmptyRow
)"},
      {"MATCH (n), (m) DETACH DELETE n, m", R"(
Delete n, m detach
  CartesianProduct
    AllNodesScan n
    AllNodesScan m
)"},
      {"MATCH (a) SET a.x = 1, a:L", R"(
SetProperty a.x = 1, a:L
  AllNodesScan a
)"},
      {"MATCH (a) REMOVE a.x, a:L", R"(
Remove a.x, a:L
  AllNodesScan a
)"},
      {"LOAD CSV WITH HEADERS FROM 'f.csv' AS row FIELDTERMINATOR ';' RETURN row", R"(
Projection row
  LoadCsv 'f.csv' AS row with_headers field_terminator=';'
    EmptyRow
)"},
      {"MATCH (a) WHERE a.x > 1 RETURN a", R"(
Projection a
  Filter a.x > 1
    AllNodesScan a
)"},
  };
  // Generated names are part of the expected text: CREATE ()-[:T]->() needs __anon_create_0 and
  // __anon_create_1, while MERGE names its blanks only when a path is bound, so that BindPath can
  // refer to __merge_0 and __merge_1.
  expect_plans(cases);
  // The registry outlives the test, so entries left in it would be seen by later tests on this
  // thread.
  procedure::registry().remove("p.q");
  procedure::registry().remove("p.r");
}

}  // namespace
}  // namespace cypher::planner::tests::clause_planner_test
