/*
 * Checks the text that print_plan and query_text give for plans and expressions. Plans that no
 * query here produces are built by hand from plan nodes, while schema commands start as query text
 * and pass through parsing, analysis and planning before they are printed. Each operator takes one
 * line, and its inputs follow it two spaces deeper. Expected texts are compared whole, apart from
 * the deep plan, where only both ends are checked.
 */
#include <gtest/gtest.h>

#include "cypher/ast/query_text.h"
#include "cypher/planner/plan_printer.h"
#include "cypher/planner/tests/plan_builders.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::planner::tests::plan_printer_test {
namespace {

using testing::box;
using testing::empty_row;
using testing::expr;
using testing::var;
using L = LogicalPlan;

// The kinds only the optimizer makes, each with all its fields.
TEST(PlanPrinterTest, OptimizerKinds) {
  // The two trailing values, true and 10, print as "distinct" and "limit=10".
  LogicalPlan sfp = L::ScanFilterProject{
      "n", "Person", expr("n.age > 3"), {{expr("n.name"), "name", std::nullopt}}, true, 10};
  LogicalPlan range = L::NodeIndexRangeScan{"m", "Person", "age", ast::ComparisonOperator::Gte, expr("$min")};
  // The Incoming direction puts the arrow head on the left, "(m)<-[...]-(x)", and the bounds 1 and
  // 3 print as "*1..3". The last flag appears as "global_dedup".
  LogicalPlan distinct =
      L::DistinctExpand{"m",           "x",  {"KNOWS", "LIKES"},   ast::Direction::Incoming, 1, 3, "City",
                        expr("x.big"), true, box(std::move(range))};
  std::vector<ast::Expr> left_keys{expr("n.id")};
  std::vector<ast::Expr> right_keys{expr("x.owner")};
  // Both children are moved into the join, so sfp and distinct must not be read after this line.
  // They print as siblings, left before right, and the range scan goes one level deeper because it
  // is the input of the expand.
  const LogicalPlan plan = L::HashJoin{box(std::move(sfp)), box(std::move(distinct)), left_keys, right_keys};
  EXPECT_EQ(print_plan(plan), R"(HashJoin left_keys=[n.id] right_keys=[x.owner]
  ScanFilterProject n:Person filter=n.age > 3 items=[n.name AS name] distinct limit=10
  DistinctExpand (m)<-[:KNOWS|LIKES*1..3]-(x) target_label=City target_filter=x.big global_dedup
    NodeIndexRangeScan m:Person(age) >= $min
)");
}

TEST(PlanPrinterTest, SchemaCommands) {
  // A query that fails to parse, analyze or plan yields an "error: ..." text, so it shows up as a
  // plain mismatch. An edge index written without a name gets one made from its type and property:
  // KNOWS and since give eidx_KNOWS_since.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE INDEX i FOR (n:Person) ON (n.name)", "CreateIndex i :Person(name)\n"},
      {"DROP INDEX i", "DropIndex i\n"},
      {"ANALYZE GRAPH LABEL A, B", "AnalyzeGraph A, B\n"},
      {"ANALYZE GRAPH", "AnalyzeGraph\n"},
      {"CREATE CONSTRAINT c FOR (p:P) REQUIRE p.e IS UNIQUE", "CreateConstraint c :P(e) UNIQUE\n"},
      {"DROP CONSTRAINT c", "DropConstraint c\n"},
      {"CREATE EDGE INDEX ON :KNOWS", "CreateEdgeIndex eidx_KNOWS :KNOWS\n"},
      {"CREATE EDGE INDEX ON :KNOWS(since)", "CreateEdgeIndex eidx_KNOWS_since :KNOWS(since)\n"},
      {"DROP EDGE INDEX e", "DropEdgeIndex e\n"},
      {"SHOW INDEXES", "ShowIndexes\n"},
      {"SHOW CONSTRAINTS", "ShowConstraints\n"},
  };
  for (const auto& [query, text] : cases) EXPECT_EQ(testing::plan_text(query), text) << query;
}

// Expressions print with the parentheses their tree needs, so two plans
// that differ print differently.
TEST(PlanPrinterTest, ExpressionsShowTheirStructure) {
  // Parentheses stay only where dropping them would regroup the tree: a - (b - c) keeps them,
  // because with 5, 3 and 1 it gives 3 and not 1, while -(a.x) loses them. Some spellings are
  // normalized: a chain of labels becomes one test per label joined by AND, and strings come out
  // in single quotes with inner quotes escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"(a + b) * c", "(a + b) * c"},
      {"a + b * c", "a + b * c"},
      {"a - (b - c)", "a - (b - c)"},
      {"a - b - c", "a - b - c"},
      {"NOT (a OR b) AND c", "NOT (a OR b) AND c"},
      {"(a < b) = c", "(a < b) = c"},
      {"-(a.x)", "-a.x"},
      {"(-a) ^ 2", "-a ^ 2"},
      {"(a + 1).x", "(a + 1).x"},
      {"n:Person:Admin", "n:Person AND n:Admin"},
      {"'it''s' + \"a\\nb\"", "'it\\'s' + 'a\\nb'"},
      {"[1, 2.0, null, true]", "[1, 2.0, null, true]"},
      {"{`a b`: $p, c: {d: 1}}", "{`a b`: $p, c: {d: 1}}"},
      {"x IN [1] AND s =~ 'a' AND t IS NOT NULL", "x IN [1] AND s =~ 'a' AND t IS NOT NULL"},
      {"count(DISTINCT x) + count(*) + rand()", "count(DISTINCT x) + count(*) + rand()"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "CASE x WHEN 1 THEN 'a' ELSE 'b' END"},
      {"xs[1..] + xs[..2] + xs[0]", "xs[1..] + xs[..2] + xs[0]"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE x > 1 | x * 2]"},
      {"none(x IN xs WHERE x)", "none(x IN xs WHERE x)"},
      {"reduce(s = 0, x IN xs | s + x)", "reduce(s = 0, x IN xs | s + x)"},
      {"n {.a, .b}", "n {.a, .b}"},
      {"[p = (a)-[:T*2]->(:L {k: 1}) WHERE a.x | p]", "[p = (a)-[:T*2]->(:L {k: 1}) WHERE a.x | p]"},
      {"EXISTS { MATCH (a)<-[r]-(b) WHERE b.y }", "EXISTS { MATCH (a)<-[r]-(b) WHERE b.y }"},
      {"COUNT { (a)--() }", "COUNT { (a)--() }"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(ast::query_text(expr(text)), printed) << text;
}

// Plans as deep as a long statement makes print without recursion.
TEST(PlanPrinterTest, DeepPlans) {
  LogicalPlan plan = empty_row();
  // Each round moves the previous plan into a new Filter, so the EmptyRow ends up below 3000
  // filters.
  for (int i = 0; i < 3000; ++i) plan = L::Filter{var("x"), box(std::move(plan))};
  const std::string text = print_plan(plan);
  EXPECT_TRUE(text.starts_with("Filter x\n  Filter x\n"));
  // At two spaces a level, 3000 levels indent the leaf by 6000 spaces.
  EXPECT_TRUE(text.ends_with(std::string(6000, ' ') + "EmptyRow\n"));
}

}  // namespace
}  // namespace cypher::planner::tests::plan_printer_test
