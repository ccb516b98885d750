#pragma once

// ShortestPath: shortestPath and allShortestPaths. For every input row it
// finds, between the nodes bound to the start and end variables, one path
// (or every path) with the fewest relationships of the pattern's direction
// and types within the hop bounds, and emits one row per path with the path
// and relationship-list variables bound. An endpoint that is no node drops
// the row. Eager: all rows are computed at the first pull. The input rows,
// the searches' tables and paths, and the rows made are charged to the
// query's memory budget while held.
//
// One path between different nodes comes from a bidirectional search that
// meets in the middle; every path, or a lower bound of two or more, from a
// level search that records every parent. When the nodes are closer than
// the lower bound, the shortest path of at least that many relationships
// (none used twice) is found by a depth-first search instead. The searches
// check the query deadline.

#include <optional>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::path {

using RelationshipPath = std::vector<core::EdgeId>;

class ShortestPath final : public operators::Operator {
 public:
  // Borrows the plan node.
  ShortestPath(const planner::LogicalPlan::ShortestPath& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<HeldRows> rows_;
  const planner::LogicalPlan::ShortestPath& node_;
  ChildFactory input_;
};

// The rows of `node` over input rows already run (laid out by `ctx`): what
// the operator hands out, charged to `charge` (the searches charge the
// query while they run). The row interpreter runs the kind through it.
// Fails on the deadline or the memory budget of the query.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> shortest_path_rows(
    const planner::LogicalPlan::ShortestPath& node, const std::vector<frame::Frame>& input,
    const core::graph::GraphAccess& graph, const operators::ExecContext& ctx, frame::BudgetCharge& charge);

// Every shortest path from `start` to `end` of `min_hops` to `max_hops`
// relationships (the level search), in the order of the end node's parents
// as discovered, then of theirs.
[[nodiscard]] QueryExpected<std::vector<RelationshipPath>> collect_all_shortest_paths(
    const core::graph::GraphAccess& graph, core::NodeId start, core::NodeId end,
    core::graph::Direction direction, core::graph::EdgeTypeFilter filter, uint64_t min_hops,
    uint64_t max_hops);

// One shortest path from `start` to `end` (different nodes) of at most
// `max_hops` relationships, from a search of both sides; none when there is
// none.
[[nodiscard]] QueryExpected<std::optional<RelationshipPath>> bidirectional_shortest_path(
    const core::graph::GraphAccess& graph, core::NodeId start, core::NodeId end,
    core::graph::Direction direction, core::graph::EdgeTypeFilter filter, uint64_t max_hops);

// The slot of an optional variable, when it is given and has one.
[[nodiscard]] std::optional<size_t> optional_slot(const operators::ExecContext& ctx,
                                                  const std::optional<std::string>& name);

// The row for `path` from `start`: a copy of `row` with the relationship
// list and the path bound where their variables have slots. Relationships
// are read through the graph.
[[nodiscard]] QueryExpected<frame::Frame> path_row(const frame::Frame& row, size_t start_slot,
                                                   const RelationshipPath& path,
                                                   core::graph::Direction direction,
                                                   std::optional<size_t> rel_slot,
                                                   std::optional<size_t> path_slot,
                                                   const core::graph::GraphAccess& graph);

}  // namespace cypher::operators::path
