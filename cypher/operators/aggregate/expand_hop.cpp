/*
 * Lists the relationships one hop finds from a row, either row by row (hop_entries) or for a block
 * of rows in a single adjacency read (HopBlock). expand_hop extracts the hop from the plan, and
 * resolve_types must run before either reader, since both consult the type ids. HopBlock marks the
 * rows it cannot answer, and its caller sends those to hop_entries. Both readers must give the
 * same relationships in the same order, so a change to the loop, type or bound-end rules in one
 * has to be made in the other.
 */
#include "cypher/operators/aggregate/expand_hop.h"

#include <algorithm>

#include "core/util/assert.h"
#include "core/util/try.h"

namespace cypher::operators::aggregate {

using core::NodeId;
using operators::NeighborEntry;

std::optional<ExpandHop> expand_hop(const planner::LogicalPlan& node, const operators::ExecContext& ctx) {
  std::optional<expand::ExpandView> view = expand::expand_view(node);
  if (!view || view->hop_range) return std::nullopt;
  const std::optional<size_t> from = ctx.slot_of(view->from);
  const std::optional<size_t> rel = ctx.slot_of(view->rel);
  const std::optional<size_t> to = ctx.slot_of(view->to);
  if (!from || !rel || !to) return std::nullopt;
  ExpandHop hop{*view, *from, *rel, *to, operators::other_relationship_slots(view->other_rel_variables, ctx),
                {},    false};
  const std::vector<std::string>& types = view->types;
  // Compares each name with the later ones and stops at the first repeat: for A, B, A the first
  // name already matches the third. hop_entries removes duplicates only when it has to, and this
  // flag is one of its two reasons.
  for (size_t i = 0; i < types.size() && !hop.repeated_types; ++i)
    hop.repeated_types =
        std::find(types.begin() + static_cast<ptrdiff_t>(i) + 1, types.end(), types[i]) != types.end();
  return hop;
}

// An AND is taken apart recursively, left side first, so x:A AND x:B yields A, then B. One operand
// of another form rejects the whole conjunction, and names pushed before that stay in `labels`, so
// a caller must discard them.
bool label_tests(const ast::Expr& e, const std::string& variable, std::vector<std::string>& labels) {
  if (const auto* op = e.get_if<ast::Expr::BinaryOp>(); op != nullptr && op->op == ast::BinaryOperator::And)
    return label_tests(*op->left, variable, labels) && label_tests(*op->right, variable, labels);
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  if (call == nullptr || call->name != ast::kHasLabel || call->args.size() != 2) return false;
  const auto* v = call->args[0].get_if<ast::Expr::Variable>();
  const auto* literal = call->args[1].get_if<ast::Expr::Literal>();
  if (v == nullptr || v->name != variable || literal == nullptr) return false;
  const auto* name = std::get_if<ast::LiteralValue::String>(&literal->value.value);
  if (name == nullptr) return false;
  labels.push_back(name->value);
  return true;
}

void resolve_types(ExpandHop& hop, const core::graph::GraphAccess& graph) {
  hop.type_ids = operators::resolve_type_filter(graph, hop.view.types);
}

QueryExpected<std::optional<std::vector<NeighborEntry>>> hop_entries(const ExpandHop& hop,
                                                                     const frame::Frame& row,
                                                                     const core::graph::GraphAccess& graph,
                                                                     operators::IdSet& seen) {
  QueryExpected<NodeId> start = operators::assign_node_id(row, hop.from);
  if (!start) {
    // A null start expands to nothing, which is no error; any other value that is not a node keeps
    // the error assign_node_id gave.
    if (row[hop.from].is_null()) return std::nullopt;
    return std::unexpected(std::move(start.error()));
  }
  const core::graph::Direction direction = hop.view.direction;
  const operators::IdSet bound = operators::collect_edge_ids(row, hop.others);
  std::vector<NeighborEntry> pending;
  // With the end already bound, only relationships between the two nodes can match. The ids come
  // without their ends, so each record is read for its true source and target, which may run
  // against the hop's direction. Testing `bound` first saves that read.
  if (std::optional<NodeId> target = operators::node_id_in(row[hop.to])) {
    const std::vector<core::EdgeId> ids =
        TRY(graph.edges_between(*start, *target, direction, operators::type_filter_of(hop.type_ids)));
    for (core::EdgeId id : ids) {
      if (bound.contains(id.value)) continue;
      const core::graph::EdgeRecordRef edge = TRY(graph.get_edge(id));
      pending.push_back(NeighborEntry{id, *target, edge->source, edge->target, edge->edge_type});
    }
  } else if (hop.view.types.empty()) {
    pending = TRY(graph.adjacent_edges(*start, direction, std::nullopt));
  } else {
    // One list per type name keeps the result in the order the types are written, and a name
    // written twice brings its relationships twice.
    for (const std::string& type : hop.view.types) {
      std::vector<NeighborEntry> entries = TRY(graph.adjacent_edges(*start, direction, type));
      pending.insert(pending.end(), entries.begin(), entries.end());
    }
  }
  seen.clear();
  std::erase_if(pending, [&](const NeighborEntry& e) {
    // Only a repeated type name or a loop seen from both sides can list a relationship twice, so
    // other entries skip the hash set. With types A, A, relationship 7 comes twice: the first
    // insert succeeds, the second fails and drops the repeat.
    const bool may_repeat =
        hop.repeated_types || (direction == core::graph::Direction::Both && e.neighbor == *start);
    if (may_repeat && !seen.insert(e.edge.value).second) return true;
    return !bound.empty() && bound.contains(e.edge.value);
  });
  return pending;
}

void HopBlock::read(std::span<const frame::Frame> rows, const core::graph::GraphAccess& graph,
                    bool count_only) {
  ASSERT(serves(hop_));
  count_only_ = count_only;
  ids_.clear();
  row_of_.clear();
  entries_.clear();
  // Every row starts unanswered, so a row skipped below, or one whose node the adjacency read
  // never reports, is left to hop_entries.
  ranges_.assign(rows.size(), {kUnanswered, kUnanswered});
  for (size_t i = 0; i < rows.size(); ++i) {
    const frame::Frame& row = rows[i];
    // Scan rows hold a NodeRef start and a Null end: tested inline.
    const frame::FrameValue& from = row[hop_.from];
    const frame::FrameValue& to = row[hop_.to];
    const std::optional<NodeId> start =
        from.kind() == frame::FrameValue::Kind::NodeRef ? from.as_node_ref() : operators::node_id_in(from);
    // Tests the end as hop_entries does: a value that is not null but holds no node does not count
    // as bound.
    if (!start || (!to.is_null() && operators::node_id_in(to))) continue;
    if (!hop_.others.empty() && !operators::collect_edge_ids(row, hop_.others).empty()) continue;
    ids_.push_back(*start);
    row_of_.push_back(i);
  }
  // One named type that no relationship has: nothing matches, but a
  // missing node is still hop_entries' error.
  const bool any_type = hop_.view.types.empty();
  const bool no_type = !any_type && (!hop_.type_ids || hop_.type_ids->empty());
  // The 0 is only a filler: `type` is not read when any type matches or none can.
  const uint32_t type = any_type || no_type ? 0 : hop_.type_ids->front();
  const core::graph::Direction direction = hop_.view.direction;
  // The callback may come twice for one node, once per side. The two calls must follow each other
  // directly, because a row's entries are kept as one contiguous range.
  graph.visit_adjacency(
      ids_, direction,
      [&](size_t index, core::graph::Direction side, std::span<const core::graph::AdjacencyEntry> adjacency) {
        const NodeId node = ids_[index];
        const bool out = side == core::graph::Direction::Outgoing;
        std::pair<size_t, size_t>& range = ranges_[row_of_[index]];
        // An empty range is an answer of zero, unlike kUnanswered, so the row does not go to
        // hop_entries.
        if (no_type) {
          range = {0, 0};
          return;
        }
        // A loop is listed from both sides; the outgoing one counts.
        const bool drop_loops = !out && direction == core::graph::Direction::Both;
        if (count_only) {
          // The second side continues from the first one's count. In direction Both, 3 outgoing
          // entries with one loop give (0, 3); 2 incoming ones, one of them that loop, add 1 and
          // give (0, 4).
          size_t n = range.first == kUnanswered ? 0 : range.second;
          for (const core::graph::AdjacencyEntry& e : adjacency)
            n += (any_type || e.edge_type == type) && !(drop_loops && e.neighbor == node.value);
          range = {0, n};
          return;
        }
        if (range.first == kUnanswered) range.first = entries_.size();
        // Only entries added by this call are searched for loops, so the copy kept from the
        // outgoing side survives.
        const auto added = static_cast<ptrdiff_t>(entries_.size());
        operators::append_neighbor_entries(entries_, node, side, adjacency,
                                           any_type ? std::nullopt : std::optional<uint32_t>(type));
        if (drop_loops)
          entries_.erase(std::remove_if(entries_.begin() + added, entries_.end(),
                                        [&](const NeighborEntry& e) { return e.neighbor == node; }),
                         entries_.end());
        // If 10 entries were there before this row, 3 outgoing and 1 remaining incoming one give
        // the range (10, 14).
        range.second = entries_.size();
      });
}

// Ranges are stored as offsets because entries_ may reallocate while it grows; the span handed out
// here is valid only until the next read.
std::optional<std::span<const NeighborEntry>> HopBlock::entries(size_t i) const {
  ASSERT(!count_only_);
  const auto [begin, end] = ranges_[i];
  if (begin == kUnanswered) return std::nullopt;
  return std::span<const NeighborEntry>(entries_.data() + begin, end - begin);
}

// The subtraction serves both kinds of read: (10, 14) and (0, 4) both give 4.
std::optional<size_t> HopBlock::count(size_t i) const {
  const auto [begin, end] = ranges_[i];
  if (begin == kUnanswered) return std::nullopt;
  return end - begin;
}

}  // namespace cypher::operators::aggregate
