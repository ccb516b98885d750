/*
 * Runs the deepest statements the parser accepts through the whole query pipeline and records how
 * much stack each one takes. The first test chains the stages inside one measured callback, most
 * of them working on what an earlier one produced, so the figure covers recursion over the tokens,
 * the tree and the plan. The second test checks that those statements really sit at the limit, by
 * parsing the same shapes one level deeper.
 */
#include "cypher/tests/query_stack.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/ast/debug_form.h"
#include "cypher/optimizer/optimize.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/plan_printer.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"
#include "cypher/semantic/normalize_query.h"

namespace cypher::tests::query_stack_test {
namespace {

using testing::DeepStatement;

// The deepest statement of every nesting shape is parsed, checked, planned,
// optimised, copied, compared, rendered, normalised and released on a thread with
// exactly the stack of a query thread.
TEST(QueryStackTest, DeepestStatementsFitAQueryThread) {
  size_t most = 0;
  for (const DeepStatement& deep : testing::deepest_statements()) {
    // The callback returns void, so a failed ASSERT leaves just the callback: the loop goes on to
    // the next shape.
    const size_t used = testing::stack_used([&] {
      auto parsed = parser::parse(deep.statement);
      ASSERT_TRUE(parsed) << deep.shape << ": " << parsed.error().message();
      auto checked = semantic::analyze(parsed->statement, {});
      ASSERT_TRUE(checked) << deep.shape << ": " << checked.error().message();
      auto plan = planner::plan_statement(parsed->statement, *checked, planner::IndexCatalog());
      EXPECT_TRUE(plan) << deep.shape << ": " << (plan ? "" : plan.error().message());
      // A failed plan skips this block alone; copying and normalising are still tried. The braces
      // also release the optimised plan here, inside the measurement.
      if (plan) {
        const core::graph::GraphStore graph;
        const planner::LogicalPlan optimized =
            optimizer::optimize(std::move(*plan), graph, planner::IndexCatalog());
        EXPECT_FALSE(planner::print_plan(optimized).empty()) << deep.shape;
      }
      const ast::Statement copy = parsed->statement;
      EXPECT_EQ(copy, parsed->statement) << deep.shape;
      const auto& query = std::get<ast::Statement::Query>(copy.value);
      EXPECT_FALSE(ast::debug_form(query.first).empty()) << deep.shape;
      auto normalized = semantic::normalize_query(deep.statement, {});
      ASSERT_TRUE(normalized) << deep.shape << ": " << normalized.error().message();
      EXPECT_TRUE(parser::parse(std::move(normalized->tokens), normalized->text)) << deep.shape;
    });
    most = std::max(most, used);
    RecordProperty(fmt::format("stack of {} levels of {}", deep.depth, deep.shape), fmt::format("{}", used));
  }
  RecordProperty("most stack used", fmt::format("{}", most));
}

// The shapes are as deep as the parser goes: one level more is refused.
TEST(QueryStackTest, ShapesAreAtTheNestingLimit) {
  testing::run_with_stack([] {
    for (size_t i = 0; i < testing::nesting_shapes().size(); ++i) {
      // Shape and statement are paired by index, so the two lists must keep the same order and
      // length.
      const testing::NestingShape& shape = testing::nesting_shapes()[i];
      const DeepStatement& deep = testing::deepest_statements()[i];
      // A floor, so that a parser limit lowered to almost nothing does not pass unnoticed.
      EXPECT_GE(deep.depth, 25) << shape.name;
      auto deeper = parser::parse(shape.statement(deep.depth + 1));
      ASSERT_FALSE(deeper) << shape.name;
      EXPECT_NE(deeper.error().message().find("query nested too deeply"), std::string::npos)
          << shape.name << ": " << deeper.error().message();
    }
  });
}

}  // namespace
}  // namespace cypher::tests::query_stack_test
