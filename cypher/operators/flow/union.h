#pragma once

// Union: UNION and UNION ALL of two query parts, streamed: the left part's
// rows as they are pulled, then the right part's (each part built when its
// turn comes). Without ALL a row is passed on only the first time it is
// seen; the keys of the rows seen (not the rows) are kept meanwhile,
// charged to the query's memory budget, and given back at the end.

#include <optional>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

class Union final : public operators::Operator {
 public:
  // `node` must outlive the operator; `left` and `right` build its parts.
  Union(const planner::LogicalPlan::Union& node, ChildFactory left, ChildFactory right)
      : node_(node), left_(std::move(left)), right_(std::move(right)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Union& node_;
  ChildFactory left_;
  ChildFactory right_;
  operators::OperatorPtr part_;  // the part being pulled
  size_t parts_started_ = 0;
  std::optional<SeenRows> seen_;
  uint64_t skipped_ = 0;  // duplicates passed over, for the deadline
};

}  // namespace cypher::operators::flow
