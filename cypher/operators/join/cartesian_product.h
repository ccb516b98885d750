#pragma once

// CartesianProduct: every row of `left` with every row of `right`, left-major
// (the first left row with each right row in order, then the second, ...).
// The combined row is the left row with every non-null cell of the right row
// written over it. Eager: the first pull drains both inputs (left first) and
// builds the whole output, checking the query deadline as it grows.

#include <optional>
#include <vector>

#include "cypher/executor/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::join {

class CartesianProduct final : public executor::Operator {
 public:
  // Borrows the plan node.
  explicit CartesianProduct(const planner::LogicalPlan::CartesianProduct& node) : node_(node) {}
  [[nodiscard]] executor::PullResult next(core::graph::GraphAccess& graph,
                                          const executor::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::CartesianProduct& node_;
  size_t cursor_ = 0;
};

// A copy of `left` with each non-null cell of `right` copied over it.
[[nodiscard]] frame::Frame combine_rows(const frame::Frame& left, const frame::Frame& right);

}  // namespace cypher::operators::join
