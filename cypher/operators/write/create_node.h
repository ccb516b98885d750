#pragma once

// CreateNode: one new node per input row, with the pattern's labels and
// properties, bound to the pattern's variable in the row passed on. Counts
// the node, its labels and its properties, then runs the node's constraint
// checks (a failure is the query's error; the write transaction undoes the
// node).

#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

class CreateNode final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  CreateNode(const planner::LogicalPlan::CreateNode& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::CreateNode& plan_;
};

}  // namespace cypher::operators::write
