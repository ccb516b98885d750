/*
 * Tests how a plan's variables are given row slots and how result columns get their names. The
 * slot tests run collect_variable_slots over a plan, either planned from query text or built by
 * hand, and read the names and kinds back from the ExecContext. The column tests build small plans
 * and rows by hand to reach the cases where names come from the input plan or from the bound
 * cells.
 */
#include "cypher/executor/variable_slots.h"

#include <gtest/gtest.h>

#include "cypher/executor/result_columns.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::executor::tests::variable_slots_test {
namespace {

using planner::LogicalPlan;
using planner::PlanBox;
using L = LogicalPlan;

// "name:kind" per slot, in slot order, generated numbers made relative.
std::string slots_of(std::string_view query) {
  // A planning error is returned as text, so it shows up as a mismatch in the comparison instead
  // of a crash on an empty plan.
  auto plan = planner::testing::plan_query(query);
  if (!plan) return "error: " + plan.error().message();
  operators::ExecContext ctx;
  collect_variable_slots(*plan, ctx);
  std::string out;
  for (size_t i = 0; i < ctx.width(); ++i)
    out += fmt::format("{}{}:{}", i == 0 ? "" : " ", ctx.names()[i], ctx.kinds()[i]);
  return planner::testing::relative_names(out);
}

// Inputs first, so sources get the first slots and result columns the
// last; a name keeps its first slot and kind.
TEST(CollectVariableSlots, InputsFirstWithTheirKinds) {
  // A range of *1..1 gives r the same kind as a plain relationship, 1, while *1..2 gives 7. CREATE
  // gives both nodes their slots before the relationship, though r is written between them. The
  // comprehension's own y also takes a slot, after the column ys.
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN 1 AS x", "x:8"},
      {"MATCH (a)-[r]->(b) RETURN b.x AS y", "a:0 r:1 b:0 y:8"},
      {"MATCH (a)-[r*1..2]->(b) RETURN a", "a:0 r:7 b:0"},
      {"MATCH (a)-[r*1..1]->(b) RETURN a", "a:0 r:1 b:0"},
      {"CREATE (n:A)-[r:T]->(m)", "n:2 m:2 r:3"},
      {"UNWIND [1, 2] AS x RETURN x, x + 1 AS y", "x:8 y:8"},
      {"MATCH (n) WITH n AS m RETURN m", "n:0 m:8"},
      {"UNWIND [[1]] AS xs RETURN [y IN xs | y] AS ys", "xs:8 ys:8 y:8"},
      {"SHOW INDEXES", "name:8 type:8 entityType:8 labelsOrTypes:8 properties:8"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(slots_of(query), want) << query;
}

TEST(CollectVariableSlots, DeepPlans) {
  // Each pass wraps the plan so far as the input of a new Unwind, which leaves x0 innermost and
  // x19999 on top. Slot 0 going to x0 therefore shows inputs come first, even 20000 operators
  // deep.
  LogicalPlan plan = L::EmptyRow{};
  for (int i = 0; i < 20000; ++i)
    plan = L::Unwind{ast::Expr::Variable{"xs"}, fmt::format("x{}", i), PlanBox(std::move(plan))};
  operators::ExecContext ctx;
  collect_variable_slots(plan, ctx);
  ASSERT_EQ(ctx.width(), 20000u);
  EXPECT_EQ(ctx.names()[0], "x0");
  EXPECT_EQ(ctx.names()[19999], "x19999");
}

// Cell i lands in slot i, so the cells must follow the order in which the names were declared.
frame::Frame row_of(std::initializer_list<CypherValue> cells) {
  frame::Frame row = frame::take_row_sized(cells.size());
  size_t i = 0;
  for (const CypherValue& v : cells) row[i++] = frame::FrameValue::from_value(v);
  return row;
}

// Without the planner's list, a top projection names its input's columns;
// otherwise the slots some row binds name them, generated names left out.
TEST(ResultColumns, FallbacksWhenThePlannerNamesNone) {
  const L::Projection star_over_unwind{
      {}, false, std::nullopt, PlanBox(L::Unwind{ast::Expr::Variable{"xs"}, "x", PlanBox(L::EmptyRow{})})};
  EXPECT_EQ(visible_columns(LogicalPlan(star_over_unwind)), std::vector<std::string>{"x"});
  // The context is empty and there are no rows, so the name x can only come from the plan.
  EXPECT_EQ(result_columns(LogicalPlan(star_over_unwind), operators::ExecContext(), {}),
            std::vector<std::string>{"x"});

  // With a Sort on top instead of a projection, the names have to come from the rows.
  const LogicalPlan sorted = L::Sort{
      {}, PlanBox(L::Projection{{}, false, std::nullopt, PlanBox(L::AllNodesScan{"n", std::nullopt})})};
  operators::ExecContext ctx;
  for (const char* name : {"n", "__anon_0", "m", "k", "_"}) ctx.declare(name, 8);
  std::vector<frame::Frame> rows;
  // Across both rows, n is bound in the first and k only in the second, so both are columns. m is
  // null in each and drops out; __anon_0 is bound but generated, while a plain _ counts as an
  // ordinary name.
  rows.push_back(row_of({CypherValue(1), CypherValue(2), CypherValue(), CypherValue(), CypherValue(5)}));
  rows.push_back(row_of({CypherValue(), CypherValue(), CypherValue(), CypherValue(4), CypherValue()}));
  // The span points into rows, so no row may be added after this.
  const std::span<const frame::Frame> chunk(rows);
  EXPECT_EQ(result_columns(sorted, ctx, std::span(&chunk, 1)), (std::vector<std::string>{"n", "k", "_"}));
  // No rows: no columns.
  EXPECT_TRUE(result_columns(sorted, ctx, {}).empty());
}

}  // namespace
}  // namespace cypher::executor::tests::variable_slots_test
