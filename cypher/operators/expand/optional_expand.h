#pragma once

// OptionalExpand: OPTIONAL MATCH. For every input row the optional plan is
// evaluated with that row's bindings (run_optional_branch); its rows replace
// the input row, and when it has none the input row itself is kept, so the
// variables only the optional pattern binds read as null. Eager: the first
// pull drains the input and evaluates every branch.

#include <optional>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::expand {

class OptionalExpand final : public operators::Operator {
 public:
  // Borrows the plan node.
  OptionalExpand(const planner::LogicalPlan::OptionalExpand& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::OptionalExpand& node_;
  ChildFactory input_;
  size_t position_ = 0;
};

// The rows that `plan` produces given the bindings of `row`: scans of a
// variable the row binds check it instead of scanning, expansions start
// from the row's nodes. Runs the shapes of a pattern (EmptyRow,
// AllNodesScan, the index scans, Filter, BindPath, single-hop and
// variable-length Expand) itself and what else the planner and the
// optimizer make of an optional pattern (products, hash joins, shortest
// paths, with index scans under them) in the row interpreter; a plan kind
// neither runs fails with a runtime error rather than silently matching
// nothing.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> run_optional_branch(
    const planner::LogicalPlan& plan, frame::Frame row, const core::graph::GraphAccess& graph,
    const operators::ExecContext& ctx);

}  // namespace cypher::operators::expand
