/*
 * Finds the first rows of a chain of hops by backtracking in one working row. active_ counts the
 * hops entered: enter opens the next one and saves the cells it will overwrite, advance binds the
 * deepest hop's next entry, and leave restores the cells and steps back. Level i belongs to hop i
 * and is live only while i is below active_. The count and the slots are settled on the first
 * pull, before a source row is read.
 */
#include "cypher/operators/flow/expand_chain_limit.h"

#include <utility>

#include "core/util/try.h"
#include "cypher/operators/flow/skip.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::flow {

using core::graph::Direction;
using operators::NeighborEntry;

ExpandChainLimit::ExpandChainLimit(const planner::LogicalPlan::Limit& node,
                                   std::vector<expand::ExpandHop> hops, operators::OperatorPtr source)
    : node_(node), source_(std::move(source)) {
  hops_.reserve(hops.size());
  for (const expand::ExpandHop& hop : hops)
    hops_.push_back(Hop{hop, {}, 0, 0, 0, operators::has_repeated_type(hop.types)});
  levels_.resize(hops_.size());
}

void ExpandChainLimit::resolve(const operators::ExecContext& ctx) {
  for (Hop& hop : hops_) {
    hop.from = scan::required_slot(ctx, hop.hop.from);
    hop.rel = scan::required_slot(ctx, hop.hop.rel);
    hop.to = scan::required_slot(ctx, hop.hop.to);
    hop.others = operators::other_relationship_slots(hop.hop.other_rel_variables, ctx);
  }
}

QueryExpected<void> ExpandChainLimit::enter(size_t depth, const core::graph::GraphAccess& graph) {
  const Hop& hop = hops_[depth];
  Level& level = levels_[depth];
  frame::Frame& row = *row_;
  level.entries.clear();
  level.position = 0;
  QueryExpected<core::NodeId> start = operators::assign_node_id(row, hop.from);
  if (start) {
    level.start = *start;
    level.bound = operators::collect_edge_ids(row, hop.others);
    level.seen.clear();
    level.entries = TRY(operators::hop_entries(row, hop.to, level.start, hop.hop.direction, hop.hop.types,
                                               level.bound, graph));
  } else if (!row[hop.from].is_null()) {
    // As Expand: a null start gives no rows, any other non-node fails.
    return std::unexpected(std::move(start.error()));
  }
  // The cells are cleared only after hop_entries has read the row, since it needs the end cell as
  // the earlier hops or the source left it.
  level.saved_rel = std::exchange(row[hop.rel], frame::FrameValue());
  level.saved_to = std::exchange(row[hop.to], frame::FrameValue());
  ++active_;
  return {};
}

void ExpandChainLimit::leave() {
  --active_;
  const Hop& hop = hops_[active_];
  Level& level = levels_[active_];
  (*row_)[hop.rel] = std::move(level.saved_rel);
  (*row_)[hop.to] = std::move(level.saved_to);
  level.entries.clear();
}

bool ExpandChainLimit::advance() {
  const Hop& hop = hops_[active_ - 1];
  Level& level = levels_[active_ - 1];
  while (level.position < level.entries.size()) {
    const NeighborEntry& entry = level.entries[level.position++];
    // Only these cases can list one relationship twice: a type named twice, or a self-loop met
    // from both sides under Both. Other entries skip the insert into seen.
    const bool may_repeat =
        hop.repeated_types || (hop.hop.direction == Direction::Both && entry.neighbor == level.start);
    if (may_repeat && !level.seen.insert(entry.edge.value).second) continue;
    if (!level.bound.empty() && level.bound.contains(entry.edge.value)) continue;
    frame::Frame& row = *row_;
    row[hop.rel] = operators::edge_cell(entry.edge, entry.edge_type, entry.start, entry.end);
    row[hop.to] = frame::FrameValue::from_value(CypherValue(entry.neighbor));
    return true;
  }
  return false;
}

operators::PullResult ExpandChainLimit::next(core::graph::GraphAccess& graph,
                                             const operators::ExecContext& ctx) {
  if (!count_) {
    count_ = TRY(evaluate_count(node_.count, "LIMIT", graph));
    resolve(ctx);
  }
  while (handed_out_ < *count_) {
    // Steps that yield no row count too, so a long walk through dead ends still meets the deadline
    // check.
    if (++steps_ % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
    if (active_ == 0) {
      row_ = TRY(source_->next(graph, ctx));
      if (!row_) return std::nullopt;
      TRY(enter(0, graph));
      continue;
    }
    if (!advance()) {
      leave();
      if (active_ == 0) row_.reset();
      continue;
    }
    // With two hops, binding the first leaves active_ at 1, so hop 1 is entered; once that binds,
    // active_ is 2 and the row is complete.
    if (active_ < hops_.size()) {
      TRY(enter(active_, graph));
      continue;
    }
    ++handed_out_;
    // A copy, because later pulls go on rewriting the working row.
    return row_->clone();
  }
  return std::nullopt;
}

}  // namespace cypher::operators::flow
