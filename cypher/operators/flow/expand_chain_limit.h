#pragma once

// ExpandChainLimit: a LIMIT straight over a chain of two or more single-hop
// Expands, run as one operator. It walks the chain depth first from one
// source row at a time in a single working row, writing each hop's
// relationship and end node into it and putting the cells back when a hop
// is done, and copies the row only when every hop is bound. It hands out the
// rows of the Expands it replaces, in their order and with their errors: per
// row and hop the end node decides (bound: only relationships to it; null
// start: no rows), and a hop never reuses a relationship its pattern holds.
//
// It streams: the source is pulled one row at a time and only until `count`
// rows are out, so a small limit reads only the source rows and adjacency
// lists on the way to its first rows, and nothing is buffered beyond one
// adjacency list per hop.

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

class ExpandChainLimit final : public operators::Operator {
 public:
  // `node` and the names and lists `hops` borrow must outlive the operator;
  // `hops` run in order over the rows of `source`.
  ExpandChainLimit(const planner::LogicalPlan::Limit& node, std::vector<expand::ExpandHop> hops,
                   operators::OperatorPtr source);

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  struct Hop {
    expand::ExpandHop hop;
    std::vector<size_t> others;
    size_t from = 0;
    size_t rel = 0;
    size_t to = 0;
    bool repeated_types = false;
  };
  // The relationships of the hop at the current row, and the cells the
  // hop overwrites, as they were when it started.
  struct Level {
    std::vector<operators::NeighborEntry> entries;
    operators::IdSet seen;
    operators::IdSet bound;
    frame::FrameValue saved_rel;
    frame::FrameValue saved_to;
    size_t position = 0;
    core::NodeId start;
  };

  void resolve(const operators::ExecContext& ctx);
  // Starts hop `depth` on the working row.
  [[nodiscard]] QueryExpected<void> enter(size_t depth, const core::graph::GraphAccess& graph);
  // Ends the deepest hop, putting its cells back.
  void leave();
  // The next relationship of the deepest hop it may take, written into the
  // working row; false once the hop has none left.
  [[nodiscard]] bool advance();

  const planner::LogicalPlan::Limit& node_;
  operators::OperatorPtr source_;
  std::vector<Hop> hops_;
  std::vector<Level> levels_;  // one per hop; the first `active_` are in use
  std::optional<frame::Frame> row_;
  std::optional<uint64_t> count_;
  uint64_t handed_out_ = 0;
  uint64_t steps_ = 0;
  size_t active_ = 0;
};

}  // namespace cypher::operators::flow
