/*
 * Compares plan descriptions, turned into text, with the exact strings expected of them. Plans
 * come from two sources: query text run through the planner's test helper, and nodes filled in by
 * hand where a query would not easily produce them. Both pass through `described`, which takes the
 * value made by `describe_plan`, renders it with `value_text` and runs the result through
 * `relative_names`. Since the comparison is on text, a change to an argument name, its type or its
 * place in the map shows up here. The deep plan is the exception: it reads the description as a
 * value.
 */
#include "cypher/executor/describe_plan.h"

#include <gtest/gtest.h>

#include "cypher/executor/value_text.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::executor::tests::describe_plan_test {
namespace {

using planner::LogicalPlan;
using planner::PlanBox;
using L = LogicalPlan;

// Hand-built plans enter here directly, and the query overload ends here too, so both kinds are
// compared in the same textual form.
std::string described(const LogicalPlan& plan) {
  return planner::testing::relative_names(value_text(describe_plan(plan)));
}

// A query that fails to plan yields its message as text instead of dereferencing an empty result,
// so the comparison fails and prints the reason.
std::string described(std::string_view query) {
  auto plan = planner::testing::plan_query(query);
  if (!plan) return "error: " + plan.error().message();
  return described(*plan);
}

// Stands in wherever a node needs some expression; the name is never resolved, because these plans
// are only described, not run.
ast::Expr var(std::string name) { return ast::Expr::Variable{std::move(name)}; }

// A leaf for nodes that must have an input; it adds one child with empty `args` to the expected
// text.
PlanBox empty_row() { return PlanBox(L::EmptyRow{}); }

// Descriptions of planned queries: names, arguments in key order, children
// in input order; absent optional arguments are left out, not null.
TEST(DescribePlan, PlannedQueries) {
  // The raw strings use `~` as delimiter because a predicate's text can contain a parenthesis
  // followed by a quote, as in `Integer(1)))])"`, which would end a plain raw string. Note that
  // false flags are not treated alike: a plain DELETE has no `detach` entry, while UNION prints
  // `all: false`.
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN 1 AS x",
       R"~({args: {columns: "x"}, children: [{args: {}, children: [], operatorType: "EmptyRow"}], )~"
       R"~(operatorType: "Projection"})~"},
      {"MATCH (n:A) RETURN DISTINCT n",
       R"~({args: {columns: "n", distinct: true}, children: [{args: {label: "A", variable: "n"}, children: [], )~"
       R"~(operatorType: "AllNodesScan"}], operatorType: "Projection"})~"},
      {"MATCH (n) RETURN n",
       R"~({args: {columns: "n"}, children: [{args: {variable: "n"}, children: [], operatorType: "AllNodesScan"}], )~"
       R"~(operatorType: "Projection"})~"},
      {"CREATE (n:A:B)",
       R"~({args: {labels: "A:B", variable: "n"}, children: [{args: {}, children: [], operatorType: "EmptyRow"}], )~"
       R"~(operatorType: "CreateNode"})~"},
      {"ANALYZE GRAPH LABEL A, B",
       R"~({args: {labels: "A, B"}, children: [], operatorType: "AnalyzeGraph"})~"},
      {"ANALYZE GRAPH", R"~({args: {}, children: [], operatorType: "AnalyzeGraph"})~"},
      {"CREATE INDEX i FOR (n:Person) ON (n.name)",
       R"~({args: {label: "Person", name: "i", property: "name"}, children: [], operatorType: "CreateIndex"})~"},
      {"RETURN 1 AS x UNION RETURN 2 AS x",
       R"~({args: {all: false}, children: [{args: {columns: "x"}, children: [{args: {}, children: [], )~"
       R"~(operatorType: "EmptyRow"}], operatorType: "Projection"}, {args: {columns: "x"}, children: [{args: {}, )~"
       R"~(children: [], operatorType: "EmptyRow"}], operatorType: "Projection"}], operatorType: "Union"})~"},
      {"MATCH (n) DETACH DELETE n",
       R"~({args: {detach: true}, children: [{args: {variable: "n"}, children: [], operatorType: "AllNodesScan"}], )~"
       R"~(operatorType: "Delete"})~"},
      {"MATCH (n) DELETE n",
       R"~({args: {}, children: [{args: {variable: "n"}, children: [], operatorType: "AllNodesScan"}], )~"
       R"~(operatorType: "Delete"})~"},
      {"MATCH (a)-[r:T|U]->(b) WHERE a.x > 1 RETURN b",
       R"~({args: {columns: "b"}, children: [{args: {predicate: "Comparison(Property(Variable("a"), "x"), )~"
       R"~([(Gt, Literal(Integer(1)))])"}, children: [{args: {from: "a", rel: "r", to: "b", types: "T|U"}, )~"
       R"~(children: [{args: {variable: "a"}, children: [], operatorType: "AllNodesScan"}], )~"
       R"~(operatorType: "Expand(All)"}], operatorType: "Filter"}], operatorType: "Projection"})~"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(described(query), want) << query;
}

// Kinds that only the optimizer makes, and flags the planner rarely sets.
TEST(DescribePlan, BuiltNodes) {
  // With only the variable and one item set, the label, filter, limit and `distinct` stay out of
  // `args`.
  L::ScanFilterProject fused;
  fused.variable = "n";
  fused.items.push_back(ast::ProjectionItem{var("n"), std::nullopt, std::nullopt});
  EXPECT_EQ(described(LogicalPlan(fused)),
            R"~({args: {columns: "n", variable: "n"}, children: [], operatorType: "ScanFilterProject"})~");
  // The same node with its optional parts filled in. The filter appears only as `has_filter:
  // true`, without its expression, while the limit keeps its number, 5.
  fused.label = "A";
  fused.distinct = true;
  fused.filter = var("p");
  fused.limit = 5;
  EXPECT_EQ(
      described(LogicalPlan(fused)),
      R"~({args: {columns: "n", distinct: true, has_filter: true, label: "A", limit: 5, variable: "n"}, )~"
      R"~(children: [], operatorType: "ScanFilterProject"})~");

  // Unset here are the types, the target label and filter, and the dedup flag, and none of them
  // appears in the text. The hop bounds 1 and 3 and the direction do.
  L::DistinctExpand distinct{.from = "a",
                             .to = "b",
                             .types = {},
                             .direction = ast::Direction::Both,
                             .min_hops = 1,
                             .max_hops = 3,
                             .target_label = std::nullopt,
                             .target_filter = std::nullopt,
                             .global_dedup = false,
                             .input = empty_row()};
  EXPECT_EQ(
      described(LogicalPlan(distinct)),
      R"~({args: {direction: "Both", from: "a", max_hops: 3, min_hops: 1, to: "b"}, children: [{args: {}, )~"
      R"~(children: [], operatorType: "EmptyRow"}], operatorType: "DistinctExpand"})~");
  // These two flags come out as the quoted string "true", unlike `has_filter` above, which is a
  // boolean. Anything that reads the description has to expect both forms.
  distinct.global_dedup = true;
  distinct.target_filter = var("p");
  distinct.target_label = "B";
  // Kept as a string so that three separate searches can run on one description, each printing the
  // whole text when it fails.
  const std::string flagged = described(LogicalPlan(distinct));
  EXPECT_NE(flagged.find(R"~(global_dedup: "true")~"), std::string::npos) << flagged;
  EXPECT_NE(flagged.find(R"~(target_filter: "true")~"), std::string::npos) << flagged;
  EXPECT_NE(flagged.find(R"~(target_label: "B")~"), std::string::npos) << flagged;

  // Empty key lists are printed as empty strings, whereas the empty type list of the expansion
  // above is left out.
  L::HashJoin join{.left = empty_row(), .right = empty_row(), .left_keys = {}, .right_keys = {}};
  EXPECT_EQ(
      described(LogicalPlan(join)),
      R"~({args: {left_keys: "", right_keys: ""}, children: [{args: {}, children: [], operatorType: )~"
      R"~("EmptyRow"}, {args: {}, children: [], operatorType: "EmptyRow"}], operatorType: "HashJoin"})~");

  // The `all` flag does two things: it picks the operator name, AllShortestPaths or ShortestPath,
  // and it is printed as an argument even when false.
  L::ShortestPath all{.from = "a", .to = "b", .all = true, .input = empty_row()};
  EXPECT_EQ(described(LogicalPlan(all)),
            R"~({args: {all: true, from: "a", to: "b"}, children: [{args: {}, children: [], operatorType: )~"
            R"~("EmptyRow"}], operatorType: "AllShortestPaths"})~");
  all.all = false;
  EXPECT_NE(described(LogicalPlan(all)).find(R"~(all: false)~"), std::string::npos);
  EXPECT_NE(described(LogicalPlan(all)).find(R"~(operatorType: "ShortestPath")~"), std::string::npos);

  // The bound is given as the text of its expression, so the inner quotes of `Variable("v")` stand
  // unescaped inside the outer ones. The operator is given by its enumerator name.
  L::NodeIndexRangeScan range{
      .variable = "n", .label = "A", .property = "x", .op = ast::ComparisonOperator::Gte, .value = var("v")};
  EXPECT_EQ(described(LogicalPlan(range)),
            R"~({args: {label: "A", op: "Gte", property: "x", value: "Variable("v")", variable: "n"}, )~"
            R"~(children: [], operatorType: "NodeIndexRangeScan"})~");
}

// Plans as deep as the statement is long describe without recursion.
TEST(DescribePlan, DeepPlans) {
  // Builds the chain from the inside out: each round moves the plan so far into the input of a new
  // Skip, giving 20000 Skips over one EmptyRow. A description that called itself once per level
  // would need that many stack frames. Both the plan and its description are also destroyed at
  // this depth when the test ends.
  LogicalPlan plan = L::EmptyRow{};
  for (int i = 0; i < 20000; ++i) plan = L::Skip{var("k"), PlanBox(std::move(plan))};
  const CypherValue description = describe_plan(plan);
  // Looks only at the outermost operator, the Skip added last, so the nested value is never turned
  // into text.
  EXPECT_EQ(description.as_map().find("operatorType")->as_string(), "Skip");
}

}  // namespace
}  // namespace cypher::executor::tests::describe_plan_test
