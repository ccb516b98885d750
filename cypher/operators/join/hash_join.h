#pragma once

// HashJoin: the rows of CartesianProduct(left, right) for which every key
// pair is equal under the query language's `=` (1 = 1.0, [1] = [1.0], a
// node equals its reference; null and NaN never join), which the optimizer
// took out of a Filter over the product. The left rows go into a table by
// their keys; each right row probes it, so the output follows the right
// input, each right row's matches in left order. Eager: both inputs are
// held while the joined rows are made, then the joined rows until the last
// is handed out, each charged to the query's memory budget.
//
// The table only narrows the candidates: every candidate pair is confirmed
// with `=` itself, so the answer is the Filter's. When either input is empty
// no key is evaluated (nothing could be compared); otherwise every row's
// keys are, and the first error fails the join.

#include <optional>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::join {

class HashJoin final : public operators::Operator {
 public:
  // Borrows the plan node; `left` and `right` build its inputs.
  HashJoin(const planner::LogicalPlan::HashJoin& node, ChildFactory left, ChildFactory right)
      : node_(node), left_(std::move(left)), right_(std::move(right)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::HashJoin& node_;
  ChildFactory left_;
  ChildFactory right_;
  frame::BudgetCharge charge_;
  size_t cursor_ = 0;
};

// The values of `keys` for `row`, in order, or the first error.
[[nodiscard]] QueryExpected<std::vector<CypherValue>> eval_key_values(const std::vector<ast::Expr>& keys,
                                                                      const frame::Frame& row,
                                                                      const core::graph::GraphAccess& graph,
                                                                      const operators::ExecContext& ctx);

// A hash of a key list under which values equal by `=` hash alike; none
// when a key is null or NaN (it equals nothing).
[[nodiscard]] std::optional<uint64_t> join_hash(const std::vector<CypherValue>& keys);

}  // namespace cypher::operators::join
