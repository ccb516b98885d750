#include "cypher/operators/expand/expand.h"

#include <algorithm>

#include "core/graph/read_only_graph_access.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::expand {

using core::graph::Direction;
using operators::NeighborEntry;

Expand::Expand(operators::OperatorPtr child, std::string_view from, std::string_view rel, std::string_view to,
               std::span<const std::string> types, std::span<const std::string> other_rel_variables,
               Direction direction)
    : child_(std::move(child)),
      from_(from),
      rel_(rel),
      to_(to),
      types_(types),
      other_rel_variables_(other_rel_variables),
      direction_(direction),
      repeated_types_(operators::has_repeated_type(types)) {}

QueryExpected<void> Expand::fill_pending(const frame::Frame& row, core::NodeId start,
                                         const core::graph::GraphAccess& graph) {
  pending_.clear();
  position_ = 0;
  if (!operators::node_id_in(row[slots_->to]) && read_directly(start, graph)) return {};
  pending_ = TRY(operators::hop_entries(row, slots_->to, start, direction_, types_, bound_, graph));
  return {};
}

bool Expand::read_directly(core::NodeId start, const core::graph::GraphAccess& graph) {
  if (type_match_ == TypeMatch::Unresolved) {
    type_match_ = TypeMatch::ByName;
    if (types_.empty()) {
      type_match_ = TypeMatch::Any;
    } else if (types_.size() == 1) {
      if (const std::optional<uint32_t> id = graph.interner().lookup(types_[0])) {
        type_match_ = TypeMatch::One;
        type_id_ = *id;
      }
    }
  }
  if (type_match_ == TypeMatch::ByName) return false;
  if (scan_ != nullptr) return read_ahead(start, graph);
  // The entries in the order adjacent_edges gives them, without a list per
  // row or a name looked up per row.
  bool visited = false;
  const core::NodeId ids[] = {start};
  graph.visit_adjacency(ids, direction_,
                        [&](size_t, Direction side, std::span<const core::graph::AdjacencyEntry> entries) {
                          visited = true;
                          operators::append_neighbor_entries(pending_, start, side, entries, admitted_type());
                        });
  // A node the handle does not hold: the named read reports it.
  return visited;
}

bool Expand::read_ahead(core::NodeId start, const core::graph::GraphAccess& graph) {
  if (ahead_next_ >= ahead_.size() || ahead_[ahead_next_].id != start) {
    // The start node and those the scan hands out next, in one read, so that
    // the graph loads their lists ahead instead of one miss per input row.
    // The window starts small (a limit may stop the input soon) and grows.
    ahead_window_ = std::min(ahead_window_ * 2, kAheadNodes);
    const std::span<const core::NodeId> upcoming = scan_->upcoming_ids();
    ahead_ids_.assign(1, start);
    ahead_ids_.insert(
        ahead_ids_.end(), upcoming.begin(),
        upcoming.begin() + static_cast<ptrdiff_t>(std::min(upcoming.size(), ahead_window_ - 1)));
    ahead_.assign(ahead_ids_.size(), AheadNode{});
    ahead_entries_.clear();
    ahead_next_ = 0;
    // Nodes after the one at which the entries pass their budget are left
    // out (read again when they come): the window never holds much more than
    // one node's list.
    size_t kept = ahead_ids_.size();
    const std::optional<uint32_t> type = admitted_type();
    graph.visit_adjacency(
        ahead_ids_, direction_,
        [&](size_t i, Direction side, std::span<const core::graph::AdjacencyEntry> entries) {
          if (i >= kept) return;
          AheadNode& node = ahead_[i];
          if (!node.visited) {
            if (i > 0 && ahead_entries_.size() >= kAheadEntries) {
              kept = i;
              return;
            }
            node.visited = true;
            node.begin = ahead_entries_.size();
          }
          operators::append_neighbor_entries(ahead_entries_, ahead_ids_[i], side, entries, type);
          node.end = ahead_entries_.size();
        });
    for (size_t i = 0; i < ahead_.size(); ++i) ahead_[i].id = ahead_ids_[i];
    ahead_.resize(kept);
  }
  const AheadNode& node = ahead_[ahead_next_++];
  // A node the handle does not hold: the named read reports it.
  if (!node.visited) return false;
  pending_.assign(ahead_entries_.begin() + static_cast<ptrdiff_t>(node.begin),
                  ahead_entries_.begin() + static_cast<ptrdiff_t>(node.end));
  return true;
}

operators::PullResult Expand::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  // Kept small: most pulls only turn the next pending entry into a row.
  for (;;) {
    if (limit_hint_ && emitted_ >= *limit_hint_) return std::nullopt;
    while (position_ < pending_.size()) {
      const NeighborEntry& entry = pending_[position_++];
      const bool may_repeat = repeated_types_ || (direction_ == Direction::Both && entry.neighbor == start_);
      if (may_repeat && !seen_.insert(entry.edge.value).second) continue;
      if (!bound_.empty() && bound_.contains(entry.edge.value)) continue;
      // The input row's last relationship takes the row itself: nothing
      // reads it again before the next input row replaces it.
      std::optional<frame::Frame> out;
      if (position_ == pending_.size())
        out.emplace(std::move(*current_row_));
      else
        out.emplace(current_row_->clone());
      (*out)[slots_->rel].set_edge_ref(entry.edge, entry.edge_type, entry.start, entry.end);
      (*out)[slots_->to].set_node_ref(entry.neighbor);
      ++emitted_;
      return out;
    }
    if (!TRY(next_input(graph, ctx))) return std::nullopt;
  }
}

QueryExpected<bool> Expand::next_input(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!slots_) {
    Slots slots;
    slots.from = scan::required_slot(ctx, from_);
    slots.rel = scan::required_slot(ctx, rel_);
    slots.to = scan::required_slot(ctx, to_);
    slots.others = operators::other_relationship_slots(other_rel_variables_, ctx);
    slots_ = std::move(slots);
  }
  if (&graph != road_graph_) {
    // Decided once per handle. Only under a handle that refuses changes:
    // nothing can change the graph between reading the lists ahead and
    // using them.
    road_graph_ = &graph;
    auto* scan = dynamic_cast<scan::IdListScan*>(child_.get());
    scan_ = dynamic_cast<const core::graph::ReadOnlyGraphAccess*>(&graph) != nullptr ? scan : nullptr;
    ahead_.clear();
  }
  for (;;) {
    std::optional<frame::Frame> row = TRY(child_->next(graph, ctx));
    if (!row) return false;
    if (emitted_ % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
    // Input rows that expand to nothing leave `emitted_` where it is.
    TRY(inputs_meter_.step());
    VERIFY(slots_->from < row->size());
    const frame::FrameValue& from_cell = (*row)[slots_->from];
    if (from_cell.kind() == frame::FrameValue::Kind::NodeRef) {
      start_ = from_cell.as_node_ref();
    } else {
      QueryExpected<core::NodeId> start = operators::assign_node_id(*row, slots_->from);
      if (!start) {
        if (from_cell.is_null()) continue;
        return std::unexpected(std::move(start.error()));
      }
      start_ = *start;
    }
    // Without other relationship variables the set stays empty.
    if (!slots_->others.empty()) bound_ = operators::collect_edge_ids(*row, slots_->others);
    if (!seen_.empty()) seen_.clear();
    if (QueryExpected<void> filled = fill_pending(*row, start_, graph); !filled) {
      pending_.clear();
      return std::unexpected(std::move(filled.error()));
    }
    current_row_ = std::move(row);
    return true;
  }
}

}  // namespace cypher::operators::expand
