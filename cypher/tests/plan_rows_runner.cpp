// Tests that evaluate subqueries or run the row interpreter without going through the driver reach the row
// interpreter as the driver's queries do: it is installed before any test runs.

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/eval/plan_rows.h"
#include "cypher/row_interpreter/run_plan_rows.h"

namespace cypher::tests::plan_rows_runner {
namespace {

const bool installed = (row_interpreter::install_plan_rows(), true);

// What evaluation reaches is the row interpreter itself: the kinds it runs
// give its rows.
TEST(PlanRowsRunner, EvaluationReachesTheRowInterpreter) {
  ASSERT_TRUE(installed);
  core::graph::GraphStore store;
  const planner::LogicalPlan empty{planner::LogicalPlan::EmptyRow{}};
  ValueMap row;
  row.insert_or_assign("x", CypherValue(int64_t{7}));
  const auto rows = eval::run_plan_rows(empty, row, store);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("x").as_int(), 7);
}

}  // namespace
}  // namespace cypher::tests::plan_rows_runner
