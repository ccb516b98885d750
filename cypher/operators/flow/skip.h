#pragma once

// Skip: drops the first `count` rows of its input and streams the rest. The
// count (a literal or parameter) is evaluated on the first pull.

#include <cstdint>
#include <optional>

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

class Skip final : public operators::Operator {
 public:
  // `node` must outlive the operator.
  Skip(const planner::LogicalPlan::Skip& node, operators::OperatorPtr input)
      : node_(node), input_(std::move(input)) {}

  // A hint from above counts rows after the skip, so it stops here.
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Skip& node_;
  operators::OperatorPtr input_;
  std::optional<uint64_t> count_;
  uint64_t skipped_ = 0;
};

// The count of a SKIP or LIMIT: an integer of at least 0, else the count's
// own error or the semantic error "{clause} must be a non-negative integer".
[[nodiscard]] QueryExpected<uint64_t> evaluate_count(const ast::Expr& count, std::string_view clause,
                                                     const core::graph::GraphAccess& graph);

}  // namespace cypher::operators::flow
