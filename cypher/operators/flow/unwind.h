#pragma once

// Unwind: UNWIND expr AS alias. For each input row the expression is
// evaluated once and each element of the resulting list goes out in a copy
// of the row, bound to the alias. Null and the empty list give no row; any
// other value is a type error. Streams: one input row and its list at a time;
// a list given by range() is not built, its values go out as they are
// counted.

#include <optional>

#include "cypher/functions/list_functions.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

class Unwind final : public operators::Operator {
 public:
  // `node` must outlive the operator.
  Unwind(const planner::LogicalPlan::Unwind& node, operators::OperatorPtr input)
      : node_(node), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Unwind& node_;
  operators::OperatorPtr input_;
  std::optional<size_t> alias_slot_;
  CypherList pending_;
  std::optional<frame::Frame> current_;
  size_t next_index_ = 0;
  std::optional<functions::IntegerRange> range_;  // what is left of the current row's range
  uint64_t range_values_ = 0;
};

}  // namespace cypher::operators::flow
