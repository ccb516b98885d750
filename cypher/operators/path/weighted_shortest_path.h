#pragma once

// WeightedShortestPath: for every input row, the path of least total weight
// from the node bound to the start variable to the node bound to the end
// variable, each relationship weighing the value of a numeric property
// (Dijkstra's search over a binary heap; equal costs leave the heap by
// increasing node id). Relationships without the property are never used;
// a weight that is not a number, or one that is negative, NaN or infinite,
// fails the query as soon as the search meets it. One row per path found,
// with the path, the relationship list and the total cost bound. Eager: all
// rows are computed at the first pull; the search checks the deadline.

#include <optional>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::path {

class WeightedShortestPath final : public operators::Operator {
 public:
  // Borrows the plan node.
  WeightedShortestPath(const planner::LogicalPlan::WeightedShortestPath& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::WeightedShortestPath& node_;
  ChildFactory input_;
  size_t position_ = 0;
};

// The rows of `node` over input rows already run (laid out by `ctx`): what
// the operator hands out. The row interpreter runs the kind through it.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> weighted_shortest_path_rows(
    const planner::LogicalPlan::WeightedShortestPath& node, const std::vector<frame::Frame>& input,
    const core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

// "-2", "-0.5", "-0.0000001", "-inf": a negative weight as error texts
// print it.
[[nodiscard]] std::string weight_text(double w);

}  // namespace cypher::operators::path
