/*
 * Pins down the numbers of the cost model: predicate selectivities, row estimates with and without
 * statistics, plan costs and the label count used for fusing scans. Each test fills a small
 * GraphStore with round node counts, so an expected value can be worked out by hand. Expected
 * values are often written as the formula itself, which shows the factors and lets many results be
 * compared exactly.
 */
#include "cypher/optimizer/estimates.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/optimizer/tests/optimized_plan.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::optimizer::tests::estimates_test {
namespace {

using planner::LogicalPlan;
using planner::PlanBox;
using planner::testing::box;
using planner::testing::expr;
using planner::testing::filter;
using testing::add_nodes;
using L = LogicalPlan;

LogicalPlan scan(std::string variable, std::optional<std::string> label = std::nullopt) {
  return L::AllNodesScan{std::move(variable), std::move(label)};
}

ast::Expr integer(int64_t n) { return ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::Integer{n}}}; }

// Each comparison link and each conjunct multiplies in its own factor, so the chain 1 < n.x < 5
// gives 0.33 * 0.33. OR subtracts the overlap, 0.01 + 0.01 - 0.0001 = 0.0199, and expressions with
// no rule of their own count as 0.5.
TEST(EstimatesTest, Selectivities) {
  const struct {
    const char* predicate;
    double selectivity;
  } cases[] = {
      {"n.age = 30", 0.01},
      {"n.age <> 30", 0.99},
      {"n.age < 30", 0.33},
      {"1 < n.x < 5", 0.33 * 0.33},
      {"n.age = 30 AND n.name = 'x'", 1.0 * 0.01 * 0.01},
      {"n.a = 1 OR n.b = 2", 0.01 + 0.01 - 0.01 * 0.01},
      {"NOT n.flag", 1.0 - 0.5},
      {"-n.x", 0.5},
      {"n.a + 1", 0.5},
      {"n.x IN [1, 2]", 0.05},
      {"n.x IS NULL", 0.05},
      {"n.x IS NOT NULL", 0.95},
      {"n.name STARTS WITH 'a'", 0.15},
      {"n.name =~ 'a.*'", 0.15},
      {"exists((n)-->())", 0.3},  // the pattern predicate itself
      {"n:Person", 0.5},
      {"true", 0.5},
  };
  // The comparison is exact, so the order of the factors in the table matters: the leading 1.0 in
  // the AND case follows a product that starts at 1.
  for (const auto& c : cases)
    EXPECT_EQ(predicate_selectivity(expr(c.predicate)), c.selectivity) << c.predicate;
}

TEST(EstimatesTest, RowsWithoutStatistics) {
  core::graph::GraphStore graph;
  Estimator empty(graph);
  // Never 0 rows for a scan, even of an empty graph.
  EXPECT_EQ(empty.estimate_rows(scan("n")), 1.0);
  add_nodes(graph, 960, {"A"});
  add_nodes(graph, 40, {"B"});
  Estimator est(graph);
  EXPECT_EQ(est.estimate_rows(scan("n")), 1000.0);
  // The label's own count, read without listing its nodes.
  EXPECT_EQ(est.estimate_rows(scan("b", "B")), 40.0);
  // A label without nodes is also raised to one row.
  EXPECT_EQ(est.estimate_rows(scan("x", "Nobody")), 1.0);
  EXPECT_EQ(est.estimate_rows(filter(scan("n"), expr("n.age = 30"))), 10.0);
  // 1000 * 0.01 * 0.01 is 0.1 row, which is raised to 1.
  EXPECT_EQ(est.estimate_rows(filter(scan("n"), expr("n.age = 30 AND n.name = 'x'"))), 1.0);
  EXPECT_EQ(est.estimate_rows(filter(scan("n"), expr("NOT n.flag"))), 500.0);
  // Expansions double their input without statistics.
  EXPECT_EQ(est.estimate_rows(planner::testing::expand(scan("b", "B"), "b", "r", "c")), 80.0);
  EXPECT_EQ(est.estimate_rows(L::Limit{integer(5), box(scan("n"))}), 5.0);
  // Skipping 2000 of 1000 rows gives 0, so the minimum of one row does not hold for Skip.
  EXPECT_EQ(est.estimate_rows(L::Skip{integer(2000), box(scan("n"))}), 0.0);
  // The value of a parameter is not known here, so the limit leaves the input's 1000 rows as they
  // are.
  EXPECT_EQ(est.estimate_rows(L::Limit{ast::Expr::Parameter{"n"}, box(scan("n"))}), 1000.0);
  // Index scans without statistics: 1% of all nodes, a third for ranges.
  EXPECT_EQ(est.estimate_rows(L::NodeIndexScan{"n", "A", "k", integer(1)}), 10.0);
  // 0.33 * 1000, taken from all nodes and not from the 960 with label A.
  EXPECT_EQ(est.estimate_rows(L::NodeIndexRangeScan{"n", "A", "k", ast::ComparisonOperator::Lt, integer(1)}),
            330.0);
  // 1% of the 38400 pairs, that is 384 rows.
  EXPECT_EQ(est.estimate_rows(L::HashJoin{box(scan("a", "A")), box(scan("b", "B")), {}, {}}),
            0.01 * 960 * 40);
  EXPECT_EQ(est.estimate_rows(L::EmptyRow{}), 1.0);
  EXPECT_EQ(est.estimate_rows(L::ShowIndexes{}), 0.0);
}

// The last field says whether duplicates are kept. With true the sides add up to 10 + 20 = 30;
// with false the estimate is 0.8 of that, 24.
TEST(EstimatesTest, UnionRows) {
  core::graph::GraphStore graph;
  add_nodes(graph, 10, {"A"});
  add_nodes(graph, 20, {"B"});
  Estimator est(graph);
  EXPECT_EQ(est.estimate_rows(L::Union{box(scan("a", "A")), box(scan("b", "B")), false}), 24.0);
  EXPECT_EQ(est.estimate_rows(L::Union{box(scan("a", "A")), box(scan("b", "B")), true}), 30.0);
}

TEST(EstimatesTest, RowsFromStatistics) {
  core::graph::GraphStore graph;
  add_nodes(graph, 960, {"A"});
  add_nodes(graph, 40, {"B"});
  // Type T: 300 relationships from 100 distinct sources to 30 targets.
  const std::vector<core::NodeId> ids = graph.all_node_ids();
  // i % 100 picks the source and i % 30 the target. The two remainders repeat together only after
  // 300 steps, so no pair of nodes occurs twice.
  for (size_t i = 0; i < 300; ++i)
    ASSERT_TRUE(graph.create_edge(ids[i % 100], ids[200 + i % 30], "T", {}).has_value());
  graph.analyze_statistics({});
  // The statistics are what counts now, even when the graph changes after.
  add_nodes(graph, 5, {"B"});
  Estimator est(graph);
  // The graph now holds 45 nodes labelled B, but the statistics were taken at 40.
  EXPECT_EQ(est.estimate_rows(scan("b", "B")), 40.0);
  // The limit fixes the input at 10 rows, so the expected values below show the expansion factor
  // alone.
  LogicalPlan ten = L::Limit{integer(10), box(scan("a", "A"))};
  LogicalPlan out = L::ExpandAll{"a", "r", "b", {"T"}, {}, std::nullopt, box(ten)};
  // 300 relationships over 100 sources make 3 per row, so 30 rows.
  EXPECT_DOUBLE_EQ(est.estimate_rows(out), 10.0 * 300 / 100);
  LogicalPlan into = L::ExpandInto{"a", "r", "b", {"T"}, {}, std::nullopt, box(ten)};
  // ExpandInto divides by the 30 distinct targets instead, giving 10 per row and 100 rows.
  EXPECT_DOUBLE_EQ(est.estimate_rows(into), 10.0 * 300 / 30);
  // Any type: all relationships over all nodes.
  EXPECT_DOUBLE_EQ(est.estimate_rows(L::ExpandBoth{"a", "r", "b", {}, {}, std::nullopt, box(ten)}),
                   10.0 * 300 / 1000);
  // With statistics, the range takes a third of the label's 40 nodes and no longer of all nodes.
  EXPECT_EQ(est.estimate_rows(L::NodeIndexRangeScan{"n", "B", "k", ast::ComparisonOperator::Lt, integer(1)}),
            0.33 * 40);
  // No distinct count for B.k: 1% of the label.
  EXPECT_DOUBLE_EQ(est.estimate_rows(L::NodeIndexScan{"n", "A", "k", integer(1)}), 9.6);
}

// A plan's cost includes the cost of its inputs, so each expected sum begins with the scans, which
// cost one per row.
TEST(EstimatesTest, Costs) {
  core::graph::GraphStore graph;
  add_nodes(graph, 8, {"A"});
  add_nodes(graph, 1, {"One"});
  Estimator est(graph);
  auto sort = [](LogicalPlan input) {
    return L::Sort{{ast::SortItem{expr("n.x"), true}}, box(std::move(input))};
  };
  // Sorting one row costs nothing extra; eight rows add 1.5 * 8 * 3.
  EXPECT_EQ(est.plan_cost(sort(scan("n", "One"))).cost, 1.0);
  // The factor 3 is the base-2 logarithm of 8; for a single row it is 0, which is why the case
  // above adds nothing.
  EXPECT_EQ(est.plan_cost(sort(scan("n", "A"))).cost, 8.0 + 36.0);
  const PlanCost product = est.plan_cost(L::CartesianProduct{box(scan("a", "A")), box(scan("b", "One"))});
  EXPECT_EQ(product.rows, 8.0);
  // Both scans plus one for each of the 8 rows produced, 17 in all.
  EXPECT_EQ(product.cost, 8.0 + 1.0 + 8.0);
  // A hash join weighs its left rows three times its right rows.
  const PlanCost small_left = est.plan_cost(L::HashJoin{box(scan("b", "One")), box(scan("a", "A")), {}, {}});
  const PlanCost big_left = est.plan_cost(L::HashJoin{box(scan("a", "A")), box(scan("b", "One")), {}, {}});
  // 14.5 in total, against 9 + 1.5 * 8 + 0.5 * 1 = 21.5 with the sides swapped, so the smaller
  // input belongs on the left.
  EXPECT_EQ(small_left.cost, 9.0 + 1.5 * 1 + 0.5 * 8);
  EXPECT_LT(small_left.cost, big_left.cost);
  // The cost model's rows of a distinct projection are its input's.
  LogicalPlan distinct = L::Projection{{}, true, std::nullopt, box(scan("a", "A"))};
  EXPECT_EQ(est.plan_cost(distinct).rows, 8.0);
  // estimate_rows and plan_cost differ on purpose here: the first expects 7.2 rows after
  // duplicates are removed, the second keeps 8.
  EXPECT_EQ(est.estimate_rows(distinct), 8.0 * 0.9);
  // The scan costs 8, the projection 0.1 per row and the filter 0.2 per row. The filter is charged
  // for 8 rows and not 7.2, which gives 10.4.
  EXPECT_EQ(est.plan_cost(filter(std::move(distinct), expr("a.x = 1"))).cost, 8.0 + 0.1 * 8 + 0.2 * 8);
}

TEST(EstimatesTest, LabelCountForFusion) {
  core::graph::GraphStore graph;
  add_nodes(graph, 30, {"A"});
  add_nodes(graph, 30, {"B"});
  // No statistics: every label is judged by the node count.
  EXPECT_EQ(estimate_label_count(std::string("A"), graph), 60u);
  EXPECT_EQ(estimate_label_count(std::nullopt, graph), 60u);
  // Only A is analyzed, so B still falls back to the count of all nodes. Against the fusing
  // threshold of 50, A with 30 would now stay unfused while B with 60 would be fused.
  const std::string_view only_a[] = {"A"};
  graph.analyze_statistics(only_a);
  EXPECT_EQ(estimate_label_count(std::string("A"), graph), 30u);
  EXPECT_EQ(estimate_label_count(std::string("B"), graph), 60u);
}

}  // namespace
}  // namespace cypher::optimizer::tests::estimates_test
