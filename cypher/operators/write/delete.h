#pragma once

// Delete: DELETE and DETACH DELETE over every input row, in three phases.
// First every expression of every row is evaluated and the nodes and
// relationships it names are collected (nulls skipped, paths taken apart,
// lists element by element), so a value of another kind fails the clause
// before anything is deleted. Then each distinct relationship is deleted,
// then each distinct node, so DELETE r, n works for a node whose only
// relationship is r. The input rows are passed on unchanged.
//
// Counting: each entity once, however often it was named. DETACH DELETE
// also counts the relationships it removes with a node, each once (a
// self-loop too), unless the relationship phase counted it already.
//
// Relationships that are already gone are skipped, as are their counts,
// and so are nodes under DETACH DELETE. A plain DELETE of a node fails
// when the store cannot delete it: with "node {} still has edges
// attached" (kind Constraint) while it has relationships, and with "node
// {} not found" when an earlier clause deleted it; what was deleted before
// stays deleted until the write transaction rolls back.

#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

class Delete final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  Delete(const planner::LogicalPlan::Delete& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::Delete& plan_;
};

}  // namespace cypher::operators::write
