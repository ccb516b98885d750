#include "cypher/operators/expand/expand.h"

#include "core/util/try.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::expand {

using core::graph::Direction;
using executor::NeighborEntry;

Expand::Expand(executor::OperatorPtr child, std::string_view from, std::string_view rel, std::string_view to,
               std::span<const std::string> types, std::span<const std::string> other_rel_variables,
               Direction direction)
    : child_(std::move(child)),
      from_(from),
      rel_(rel),
      to_(to),
      types_(types),
      other_rel_variables_(other_rel_variables),
      direction_(direction),
      repeated_types_(executor::has_repeated_type(types)) {}

QueryExpected<void> Expand::fill_pending(const frame::Frame& row, core::NodeId start,
                                         const core::graph::GraphAccess& graph) {
  pending_.clear();
  position_ = 0;
  if (!executor::node_id_in(row[slots_->to]) && read_directly(start, graph)) return {};
  pending_ = TRY(executor::hop_entries(row, slots_->to, start, direction_, types_, bound_, graph));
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
  // The entries in the order adjacent_edges gives them, without a list per
  // row or a name looked up per row.
  bool visited = false;
  const core::NodeId ids[] = {start};
  graph.visit_adjacency(ids, direction_,
                        [&](size_t, Direction side, std::span<const core::graph::AdjacencyEntry> entries) {
                          visited = true;
                          for (const core::graph::AdjacencyEntry& e : entries) {
                            if (type_match_ == TypeMatch::One && e.edge_type != type_id_) continue;
                            const core::NodeId other{e.neighbor};
                            const bool out = side == Direction::Outgoing;
                            pending_.push_back(NeighborEntry{core::EdgeId{e.edge}, other, out ? start : other,
                                                             out ? other : start, e.edge_type});
                          }
                        });
  // A node the handle does not hold: the named read reports it.
  return visited;
}

executor::PullResult Expand::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (!slots_) {
    Slots slots;
    slots.from = scan::required_slot(ctx, from_);
    slots.rel = scan::required_slot(ctx, rel_);
    slots.to = scan::required_slot(ctx, to_);
    slots.others = executor::other_relationship_slots(other_rel_variables_, ctx);
    slots_ = std::move(slots);
  }
  for (;;) {
    if (limit_hint_ && emitted_ >= *limit_hint_) return std::nullopt;
    while (position_ < pending_.size()) {
      const NeighborEntry& entry = pending_[position_++];
      const bool may_repeat = repeated_types_ || (direction_ == Direction::Both && entry.neighbor == start_);
      if (may_repeat && !seen_.insert(entry.edge.value).second) continue;
      if (!bound_.empty() && bound_.contains(entry.edge.value)) continue;
      // The input row's last relationship takes the row itself: nothing
      // reads it again before the next input row replaces it.
      frame::Frame out = position_ == pending_.size() ? std::move(*current_row_) : current_row_->clone();
      out[slots_->rel] = frame::FrameValue::edge_ref(entry.edge, entry.edge_type, entry.start, entry.end);
      out[slots_->to] = frame::FrameValue::node_ref(entry.neighbor);
      ++emitted_;
      return out;
    }
    std::optional<frame::Frame> row = TRY(child_->next(graph, ctx));
    if (!row) return std::nullopt;
    if (emitted_ % executor::kDeadlineInterval == 0) TRY(executor::check_query_deadline());
    QueryExpected<core::NodeId> start = executor::assign_node_id(*row, slots_->from);
    if (!start) {
      if ((*row)[slots_->from].is_null()) continue;
      return std::unexpected(std::move(start.error()));
    }
    start_ = *start;
    bound_ = executor::collect_edge_ids(*row, slots_->others);
    seen_.clear();
    if (QueryExpected<void> filled = fill_pending(*row, start_, graph); !filled) {
      pending_.clear();
      return std::unexpected(std::move(filled.error()));
    }
    current_row_ = std::move(row);
  }
}

}  // namespace cypher::operators::expand
