/*
 * Optimizes Cypher queries and hand-built logical plans and checks the result against an expected
 * plan. In the query-based tests a graph supplies node counts and a catalog supplies the indexes,
 * so the same query can give different plans as either changes. The first two tests compare
 * printed plans, where indentation shows which operator feeds which. The last one calls fuse_scan
 * directly and compares plan objects, because it needs input shapes chosen exactly.
 */
#include "cypher/optimizer/scan_rules.h"

#include <gtest/gtest.h>

#include "cypher/optimizer/tests/optimized_plan.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::optimizer::rewrite::tests::scan_rules_test {
namespace {

using planner::LogicalPlan;
using planner::testing::box;
using planner::testing::expr;
using testing::add_nodes;
using testing::catalog_of;
using testing::expect_optimized;
using Case = testing::PlanCase;
using L = LogicalPlan;

// A Filter over a labelled scan turns into an index scan when it is one comparison between the
// indexed property and a literal or parameter. `30 > n.age` therefore becomes the range `< 30`.
// Inequality, a computed value, a chained comparison and an AND keep the Filter. The graph is
// empty, so plans that miss the index also stay below the node count at which scans are fused.
TEST(ScanRulesTest, IndexScans) {
  core::graph::GraphStore graph;
  const Case cases[] = {
      {"MATCH (n:P) WHERE n.age = 30 RETURN n", R"(
Projection n
  NodeIndexScan n:P(age) = 30
)"},
      {"MATCH (n:P) WHERE 30 = n.age RETURN n", R"(
Projection n
  NodeIndexScan n:P(age) = 30
)"},
      // The bound is turned around when the property is on the right.
      {"MATCH (n:P) WHERE 30 > n.age RETURN n", R"(
Projection n
  NodeIndexRangeScan n:P(age) < 30
)"},
      {"MATCH (n:P) WHERE n.age <= $x RETURN n", R"(
Projection n
  NodeIndexRangeScan n:P(age) <= $x
)"},
      {"MATCH (n:P) WHERE $x <= n.age RETURN n", R"(
Projection n
  NodeIndexRangeScan n:P(age) >= $x
)"},
      {"MATCH (n:P) WHERE n.age <> 30 RETURN n", R"(
Projection n
  Filter n.age <> 30
    AllNodesScan n:P
)"},
      {"MATCH (n:P), (m) WHERE n.age = m.age RETURN n", R"(
Projection n
  HashJoin left_keys=[n.age] right_keys=[m.age]
    AllNodesScan n:P
    AllNodesScan m
)"},
      {"MATCH (n:P) WHERE n.age = 30 + 1 RETURN n", R"(
Projection n
  Filter n.age = 30 + 1
    AllNodesScan n:P
)"},
      {"MATCH (n:P) WHERE 20 < n.age < 40 RETURN n", R"(
Projection n
  Filter 20 < n.age < 40
    AllNodesScan n:P
)"},
      {"MATCH (n:P) WHERE n.age = 30 AND n.name = 'x' RETURN n", R"(
Projection n
  Filter n.age = 30 AND n.name = 'x'
    AllNodesScan n:P
)"},
      {"MATCH (n:P) WHERE n.name = 'x' RETURN n", R"(
Projection n
  Filter n.name = 'x'
    AllNodesScan n:P
)"},
      // No label, no index.
      {"MATCH (n) WHERE n.age = 30 RETURN n", R"(
Projection n
  Filter n.age = 30
    AllNodesScan n
)"},
  };
  expect_optimized(cases, graph, catalog_of({{"P", "age"}}));
  // Without the index the Filter stays.
  const Case without[] = {{"MATCH (n:P) WHERE n.age = 30 RETURN n", R"(
Projection n
  Filter n.age = 30
    AllNodesScan n:P
)"}};
  // An index has to match both label and property: Q(age) shares only the property with the query
  // and P(name) only the label.
  expect_optimized(without, graph, catalog_of({{"Q", "age"}, {"P", "name"}}));
}

// Pins the threshold from both sides on one growing graph: 49 nodes keep Projection and
// AllNodesScan apart, and the fiftieth merges them into one ScanFilterProject.
TEST(ScanRulesTest, FusionFromFiftyNodes) {
  const char* query = "MATCH (n:P) RETURN n";
  core::graph::GraphStore graph;
  add_nodes(graph, 49, {"P"});
  EXPECT_EQ(testing::optimized_text(query, graph), "Projection n\n  AllNodesScan n:P\n");
  add_nodes(graph, 1, {"P"});
  EXPECT_EQ(testing::optimized_text(query, graph), "ScanFilterProject n:P items=[n]\n");
  // Statistics that count the label decide; a label they lack is judged by
  // all nodes.
  add_nodes(graph, 100, {"Q"});
  const std::string_view p_only[] = {"P"};
  graph.analyze_statistics(p_only);
  add_nodes(graph, 10, {"P"});
  EXPECT_EQ(testing::optimized_text(query, graph), "ScanFilterProject n:P items=[n]\n");
  // This graph separates the two ways of counting. It holds 149 nodes, yet P stays unfused because
  // its own count is 49. Q is fused on its count of 100, and Nobody, which has no nodes to count,
  // is judged by all 149.
  core::graph::GraphStore counted;
  add_nodes(counted, 49, {"P"});
  add_nodes(counted, 100, {"Q"});
  counted.analyze_statistics({});
  const Case cases[] = {
      {"MATCH (n:P) RETURN n", R"(
Projection n
  AllNodesScan n:P
)"},
      {"MATCH (n:Q) WHERE n.x = 1 RETURN n.x AS x", R"(
ScanFilterProject n:Q filter=n.x = 1 items=[n.x AS x]
)"},
      {"MATCH (n:Q) RETURN DISTINCT n.x AS x", R"(
ScanFilterProject n:Q items=[n.x AS x] distinct
)"},
      {"MATCH (n:Nobody) RETURN n", R"(
ScanFilterProject n:Nobody items=[n]
)"},
      // A WITH that filters is never fused; a LIMIT stands between the
      // projection and its scan.
      {"MATCH (n:Q) WITH n WHERE n.x = 1 RETURN n", R"(
Projection n
  Projection n filter=n.x = 1
    AllNodesScan n:Q
)"},
      {"MATCH (n:Q) RETURN n LIMIT 10", R"(
Projection n
  Limit 10
    AllNodesScan n:Q
)"},
      {"MATCH (n:Q)-->(m) RETURN m", R"(
Projection m
  Expand(All) (n)-[__anon_rel_0]->(m)
    AllNodesScan n:Q
)"},
      // A Sort's input is left a scan chain for the parallel pipeline.
      {"MATCH (n:Q) WHERE n.x > 1 RETURN n.x + 1 AS x ORDER BY x", R"(
Projection x
  Sort x
    Projection n.x + 1 AS x
      Filter n.x > 1
        AllNodesScan n:Q
)"},
      {"MATCH (n:Q) WITH DISTINCT n.x + 1 AS x ORDER BY x RETURN x", R"(
Projection x
  Sort x
    Projection n.x + 1 AS x distinct
      AllNodesScan n:Q
)"},
  };
  expect_optimized(cases, counted);
}

// A Limit directly above a fused scan moves into the scan only if its count is a positive integer
// literal and the scan is neither distinct nor already limited. The graph is empty, so this step
// does not depend on the fifty-node threshold.
TEST(ScanRulesTest, LimitFolding) {
  core::graph::GraphStore graph;
  // Only distinct and limit vary between the plans built here, so a failed comparison points at
  // one of those two.
  auto fused = [](bool distinct, std::optional<uint64_t> limit) {
    L::ScanFilterProject x;
    x.variable = "n";
    x.label = "P";
    x.items = {ast::ProjectionItem{expr("n"), std::nullopt, std::nullopt}};
    x.distinct = distinct;
    x.limit = limit;
    return LogicalPlan(std::move(x));
  };
  auto limited = [](const char* count, LogicalPlan input) {
    return LogicalPlan(L::Limit{expr(count), box(std::move(input))});
  };
  // The Limit node disappears and its 10 becomes the scan's own limit.
  EXPECT_EQ(fuse_scan(limited("10", fused(false, std::nullopt)), graph), fused(false, 10));
  // Zero, a negative number, a parameter, an arithmetic expression and a fraction must all leave
  // the plan unchanged, with the Limit still on top.
  for (const char* count : {"0", "-1", "$n", "1 + 1", "1.5"}) {
    const LogicalPlan kept = limited(count, fused(false, std::nullopt));
    EXPECT_EQ(fuse_scan(kept, graph), kept) << count;
  }
  // Here the count of 10 is acceptable and the scan is what prevents folding: one removes
  // duplicates, the other already carries a limit of 5.
  for (const LogicalPlan& input : {fused(true, std::nullopt), fused(false, 5)}) {
    const LogicalPlan kept = limited("10", input);
    EXPECT_EQ(fuse_scan(kept, graph), kept);
  }
}

}  // namespace
}  // namespace cypher::optimizer::rewrite::tests::scan_rules_test
