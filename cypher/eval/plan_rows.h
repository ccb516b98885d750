#pragma once

// Plans run once per row of an enclosing query (the subqueries inside
// expressions) are run by the row interpreter, which ranks above evaluation and the operators because it
// evaluates expressions and uses the operators' helpers. It installs its
// entry points here (row_interpreter::install_plan_rows); every query the
// driver starts does so (executor::QueryScope), and so must anything else
// that evaluates a subquery.

#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::eval {

struct PlanRowsRunner {
  using Run = QueryExpected<std::vector<ValueMap>>(const planner::LogicalPlan& plan, const ValueMap& row,
                                                   const core::graph::GraphAccess& graph);

  // Every row of the plan run from the outer row, in the plan's order, or
  // the first error.
  Run* run = nullptr;
};

// Makes `runner` the one that runs plans from a row, for every thread. It
// must live as long as the process.
void set_plan_rows_runner(const PlanRowsRunner& runner);

// The installed runner's answer. Running before any runner was installed
// is a fault of the program (VERIFY).
[[nodiscard]] QueryExpected<std::vector<ValueMap>> run_plan_rows(const planner::LogicalPlan& plan,
                                                                 const ValueMap& row,
                                                                 const core::graph::GraphAccess& graph);

}  // namespace cypher::eval
