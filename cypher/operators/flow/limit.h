#pragma once

// Limit: at most `count` rows of its input. Two forms, chosen by the
// operator builder:
// - StreamingLimit pulls its input lazily, stops once it has handed out
//   `count` rows and tells the operators below how many it will take;
// - DrainedLimit, over an input that writes, runs the whole input first
//   (every write is made for every row) and then keeps the first `count`,
//   charged to the query's memory budget while it drains.

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

class StreamingLimit final : public operators::Operator {
 public:
  // `node` must outlive the operator.
  StreamingLimit(const planner::LogicalPlan::Limit& node, operators::OperatorPtr input)
      : node_(node), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Limit& node_;
  operators::OperatorPtr input_;
  std::optional<uint64_t> count_;
  uint64_t handed_out_ = 0;
};

class DrainedLimit final : public operators::Operator {
 public:
  // `node` must outlive the operator; its input, which `input` builds, is
  // built on the first pull.
  DrainedLimit(const planner::LogicalPlan::Limit& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Limit& node_;
  ChildFactory input_;
  std::optional<HeldRows> rows_;
};

}  // namespace cypher::operators::flow
