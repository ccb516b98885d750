/*
 * Keeps one process-wide runner pointer that run_plan_rows loads and calls through, so a runner
 * must be installed first.
 */
#include "cypher/eval/plan_rows.h"

#include <atomic>

#include "core/util/assert.h"

namespace cypher::eval {

namespace {

std::atomic<const PlanRowsRunner*> installed{nullptr};

const PlanRowsRunner& runner() {
  const PlanRowsRunner* r = installed.load(std::memory_order_acquire);
  VERIFY(r != nullptr);
  return *r;
}

}  // namespace

void set_plan_rows_runner(const PlanRowsRunner& runner) {
  // Release pairs with the acquire in runner(): a thread that sees the pointer also sees the
  // runner's fields.
  installed.store(&runner, std::memory_order_release);
}

QueryExpected<std::vector<ValueMap>> run_plan_rows(const planner::LogicalPlan& plan, const ValueMap& row,
                                                   const core::graph::GraphAccess& graph) {
  return runner().run(plan, row, graph);
}

}  // namespace cypher::eval
