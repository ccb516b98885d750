#pragma once

// DistinctExpand: the distinct end nodes of a variable-length pattern, for
// plans that need only those (the optimizer's replacement of a ranged
// Expand). For each input row it returns one row per node that a path of
// min_hops to max_hops relationships, none used twice, reaches from the
// start node, with the end variable bound; optionally only nodes with a
// label or passing a filter (which sees the input row's variables), and with
// global_dedup each node at most once over all input rows. A null start node
// gives no rows.
//
// With a lower bound of at most 1 the nodes are found breadth first (the
// starts in parallel when the handle can be shared, else the large levels of
// each, traversal_par); the start node itself counts only for a lower bound
// of 0 or when a cycle of distinct relationships returns to it. A larger
// lower bound enumerates the paths. Eager: every search and test runs at the
// first pull (the filter of a start on the thread that searched it);
// without a filter each row is made when it is pulled.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::expand {

class DistinctExpand final : public operators::Operator {
 public:
  // Borrows the plan node.
  DistinctExpand(const planner::LogicalPlan::DistinctExpand& node, ChildFactory input)
      : node_(node), source_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  // Runs every search and test; after an error nothing is kept and the
  // operator stays unstarted.
  [[nodiscard]] QueryExpected<void> first_pull(core::graph::GraphAccess& graph,
                                               const operators::ExecContext& ctx);

  // What one input row gives: its rows when a filter was tested, else the
  // cells of its end nodes, whose rows are made one per pull so that none is
  // held before it is handed out.
  struct Run {
    size_t input = 0;
    std::vector<frame::FrameValue> ends;
    std::vector<frame::Frame> rows;
  };

  const planner::LogicalPlan::DistinctExpand& node_;
  ChildFactory source_;  // builds the input
  bool started_ = false;
  std::vector<frame::Frame> input_;
  // In input order, only those with rows to give; each is emptied once
  // handed out.
  std::vector<Run> runs_;
  size_t to_slot_ = 0;
  size_t run_ = 0;
  size_t position_ = 0;
};

}  // namespace cypher::operators::expand
