#pragma once

// SetProperty: a SET clause over every input row, its items applied in
// clause order (set_items.h), each item seeing the entity as the item before
// it left it; the rows passed on bind the entities as stored after the
// whole clause.

#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

class SetProperty final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  SetProperty(const planner::LogicalPlan::SetProperty& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::SetProperty& plan_;
};

}  // namespace cypher::operators::write
