#pragma once

// CreateRelationship: one new relationship per input row, from the node
// bound to `from` to the node bound to `to` (the planner has put the
// pattern's arrow into that order), bound to the pattern's variable in the
// row passed on. Relationships have no constraints to check.

#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

class CreateRelationship final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  CreateRelationship(const planner::LogicalPlan::CreateRelationship& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::CreateRelationship& plan_;
};

}  // namespace cypher::operators::write
