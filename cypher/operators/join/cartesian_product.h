#pragma once

// CartesianProduct: every row of `left` with every row of `right`, left-major
// (the first left row with each right row in order, then the second, ...).
// The combined row is the left row with every non-null cell of the right row
// written over it. The first pull takes the first left row, then drains the
// right input and charges the rows it holds to the query's memory budget;
// the left rows are then pulled one at a time as their combinations are
// handed out, checking the query deadline as they come, so neither the
// left input nor the product sits in memory. When either side writes, both
// are drained (left first) before the first combination, so that each side
// sees the other's writes as a run of the whole plan does. At the end the
// held rows and their charge are given back.

#include <optional>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::join {

class CartesianProduct final : public operators::Operator {
 public:
  // Borrows the plan node; `left` and `right` build its inputs.
  CartesianProduct(const planner::LogicalPlan::CartesianProduct& node, ChildFactory left, ChildFactory right)
      : node_(node), left_(std::move(left)), right_input_(std::move(right)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  [[nodiscard]] QueryExpected<void> start(core::graph::GraphAccess& graph, const operators::ExecContext& ctx);
  // The next left row, or none at the end of the left input.
  [[nodiscard]] operators::PullResult next_left(core::graph::GraphAccess& graph,
                                                const operators::ExecContext& ctx);

  const planner::LogicalPlan::CartesianProduct& node_;
  ChildFactory left_;
  ChildFactory right_input_;
  bool started_ = false;
  operators::OperatorPtr left_input_;                   // streamed
  std::optional<std::vector<frame::Frame>> held_left_;  // drained
  size_t held_at_ = 0;
  std::vector<frame::Frame> right_;
  frame::BudgetCharge charge_;
  std::optional<frame::Frame> left_row_;  // combined with right_[right_at_] next
  size_t right_at_ = 0;
  uint64_t produced_ = 0;
};

// A copy of `left` with each non-null cell of `right` copied over it.
[[nodiscard]] frame::Frame combine_rows(const frame::Frame& left, const frame::Frame& right);

}  // namespace cypher::operators::join
