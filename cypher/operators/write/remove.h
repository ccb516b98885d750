#pragma once

// Remove: a REMOVE clause over every input row, its items in clause order.
// REMOVE v:L1:L2 counts every label named, also one the node lacked;
// REMOVE v.key counts 1 whether or not the entity had the key, and then
// checks the node's constraints on that key. A variable bound to nothing
// that can take the item makes the item do nothing. The rows passed on bind
// the entities as stored after the clause.

#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

class Remove final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  Remove(const planner::LogicalPlan::Remove& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::Remove& plan_;
};

}  // namespace cypher::operators::write
