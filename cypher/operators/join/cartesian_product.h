#pragma once

// CartesianProduct: every row of `left` with every row of `right`, left-major
// (the first left row with each right row in order, then the second, ...).
// The combined row is the left row with every non-null cell of the right row
// written over it. The first pull drains both inputs (left first) and
// charges the rows it holds to the query's memory budget; the combined rows
// are then made one per pull, checking the query deadline as they come, so
// the product of two large inputs never sits in memory at once. At the end
// the inputs and their charge are given back.

#include <optional>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::join {

class CartesianProduct final : public operators::Operator {
 public:
  // Borrows the plan node.
  explicit CartesianProduct(const planner::LogicalPlan::CartesianProduct& node) : node_(node) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  struct Inputs {
    std::vector<frame::Frame> left;
    std::vector<frame::Frame> right;
  };
  std::optional<Inputs> inputs_;
  frame::BudgetCharge charge_;
  const planner::LogicalPlan::CartesianProduct& node_;
  size_t left_ = 0;
  size_t right_ = 0;
  uint64_t produced_ = 0;
};

// A copy of `left` with each non-null cell of `right` copied over it.
[[nodiscard]] frame::Frame combine_rows(const frame::Frame& left, const frame::Frame& right);

}  // namespace cypher::operators::join
