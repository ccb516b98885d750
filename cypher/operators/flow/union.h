#pragma once

// Union: UNION and UNION ALL of two query parts. On the first pull both
// parts run to their end, left before right; their rows are concatenated
// and, without ALL, de-duplicated (first occurrences, in order). The rows
// are then handed out one per pull, charged to the query's memory budget
// while they are held.

#include <optional>
#include <vector>

#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

class Union final : public operators::Operator {
 public:
  // `node` must outlive the operator; both parts are built on the first pull.
  explicit Union(const planner::LogicalPlan::Union& node) : node_(node) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Union& node_;
  std::optional<HeldRows> rows_;
};

}  // namespace cypher::operators::flow
