/*
 * Provides the steps an expansion is put together from: reading node and relationship ids out of
 * row cells, turning type names into ids, and listing the relationships of one hop. The hop
 * routines build on the others: hop_entries lists entries for a start node whose end may be
 * unbound, and expand_one_hop writes finished rows between two bound nodes. Ids in the bound set
 * are skipped wherever both ends are known.
 */
#include "cypher/operators/expand_support.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/try.h"

namespace cypher::operators {

namespace {

using core::graph::Direction;

void add_edge_id(const CypherValue& value, IdSet& out) {
  if (value.kind() == CypherValue::Kind::EdgeRef)
    out.insert(value.as_edge_ref().id.value);
  else if (value.kind() == CypherValue::Kind::Edge)
    out.insert(value.as_edge().id.value);
}

}  // namespace

Direction opposite(Direction d) {
  switch (d) {
    case Direction::Outgoing:
      return Direction::Incoming;
    case Direction::Incoming:
      return Direction::Outgoing;
    case Direction::Both:
      return Direction::Both;
  }
  VERIFY_NOT_REACHED();
}

Direction graph_direction(ast::Direction direction) {
  switch (direction) {
    case ast::Direction::Outgoing:
      return Direction::Outgoing;
    case ast::Direction::Incoming:
      return Direction::Incoming;
    case ast::Direction::Both:
      return Direction::Both;
  }
  VERIFY_NOT_REACHED();
}

std::vector<size_t> other_relationship_slots(std::span<const std::string> names,
                                             const frame::FrameLayout& layout) {
  std::vector<size_t> slots;
  for (const std::string& name : names)
    if (std::optional<size_t> slot = layout.slot_of(name)) slots.push_back(*slot);
  return slots;
}

// A node can sit in a cell directly as a reference, or boxed as a full node or as a reference; all
// three give the same id, so callers can compare nodes without caring how they were stored.
std::optional<core::NodeId> node_id_in(const frame::FrameValue& cell) {
  if (cell.kind() == frame::FrameValue::Kind::NodeRef) return cell.as_node_ref();
  if (cell.kind() != frame::FrameValue::Kind::Boxed) return std::nullopt;
  const CypherValue& value = cell.boxed();
  if (value.kind() == CypherValue::Kind::Node) return value.as_node().id;
  if (value.kind() == CypherValue::Kind::NodeRef) return value.as_node_ref();
  return std::nullopt;
}

void append_neighbor_entries(std::vector<NeighborEntry>& out, core::NodeId from, Direction side,
                             std::span<const core::graph::AdjacencyEntry> entries,
                             std::optional<uint32_t> type) {
  // Held in locals: stores into the list would otherwise make every entry
  // read the type back.
  const bool any_type = !type;
  // The 0 is only a filler for the no-type case, where any_type keeps it from being compared.
  const uint32_t type_id = type.value_or(0);
  const bool outgoing = side == Direction::Outgoing;
  for (const core::graph::AdjacencyEntry& e : entries) {
    if (!any_type && e.edge_type != type_id) continue;
    const core::NodeId other{e.neighbor};
    // Source and target follow the relationship, not the viewpoint: seen from node 7 on the
    // incoming side, neighbour 9 gives source 9 and target 7.
    out.push_back(NeighborEntry{core::EdgeId{e.edge}, other, outgoing ? from : other, outgoing ? other : from,
                                e.edge_type});
  }
}

QueryExpected<core::NodeId> assign_node_id(const frame::Frame& row, size_t slot) {
  VERIFY(slot < row.size());
  const frame::FrameValue& cell = row[slot];
  if (std::optional<core::NodeId> id = node_id_in(cell)) return *id;
  if (cell.is_null()) return std::unexpected(QueryError::semantic("variable not bound"));
  return std::unexpected(QueryError::type(fmt::format("expected node, got {}", slot_type_name(cell))));
}

IdSet collect_edge_ids(const frame::Frame& row, std::span<const size_t> slots) {
  IdSet out;
  for (size_t slot : slots) {
    VERIFY(slot < row.size());
    const frame::FrameValue& cell = row[slot];
    if (cell.kind() == frame::FrameValue::Kind::EdgeRef) {
      out.insert(cell.as_edge_ref().id.value);
    } else if (cell.kind() == frame::FrameValue::Kind::Boxed) {
      const CypherValue& value = cell.boxed();
      // Lists are opened one level deep; a list inside a list adds nothing.
      if (value.kind() == CypherValue::Kind::List)
        for (const CypherValue& item : value.as_list()) add_edge_id(item, out);
      else
        add_edge_id(value, out);
    }
  }
  return out;
}

std::string_view slot_type_name(const frame::FrameValue& cell) {
  switch (cell.kind()) {
    case frame::FrameValue::Kind::Null:
      return "NULL";
    case frame::FrameValue::Kind::Bool:
      return "BOOLEAN";
    case frame::FrameValue::Kind::Integer:
      return "INTEGER";
    case frame::FrameValue::Kind::Float:
      return "FLOAT";
    case frame::FrameValue::Kind::NodeRef:
      return "NODE";
    case frame::FrameValue::Kind::EdgeRef:
      return "RELATIONSHIP";
    case frame::FrameValue::Kind::OneHopPath:
      return "PATH";
    case frame::FrameValue::Kind::Boxed:
      return cell.boxed().type_name();
  }
  VERIFY_NOT_REACHED();
}

// Callers must keep the two empty-looking results apart: no value lets every type pass, while an
// empty vector, from names that are all unknown, lets none pass.
std::optional<std::vector<uint32_t>> resolve_type_filter(const core::graph::GraphAccess& graph,
                                                         std::span<const std::string> types) {
  if (types.empty()) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const std::string& name : types)
    if (std::optional<uint32_t> id = graph.interner().lookup(name)) ids.push_back(*id);
  return ids;
}

// Compares each name with those after it: for [A, B, A] the search from index 1 finds the second
// A. The cost is quadratic in the number of names.
bool has_repeated_type(std::span<const std::string> types) {
  for (size_t i = 0; i < types.size(); ++i)
    if (std::find(types.begin() + static_cast<ptrdiff_t>(i) + 1, types.end(), types[i]) != types.end())
      return true;
  return false;
}

QueryExpected<std::vector<NeighborEntry>> hop_entries(const frame::Frame& row, size_t to_slot,
                                                      core::NodeId start, Direction direction,
                                                      std::span<const std::string> types, const IdSet& bound,
                                                      const core::graph::GraphAccess& graph) {
  std::vector<NeighborEntry> entries;
  // A cell that holds no node, null or otherwise, counts as an unbound end and raises no error
  // here.
  if (std::optional<core::NodeId> target = node_id_in(row[to_slot])) {
    // Kept in a named local because the filter borrows the vector during the call below.
    const std::optional<std::vector<uint32_t>> type_ids = resolve_type_filter(graph, types);
    const std::vector<core::EdgeId> ids =
        TRY(graph.edges_between(start, *target, direction, type_filter_of(type_ids)));
    for (core::EdgeId id : ids) {
      if (bound.contains(id.value)) continue;
      // The lookup between two nodes gives only ids, so the record is read for the type and the
      // true source and target.
      const core::graph::EdgeRecordRef edge = TRY(graph.get_edge(id));
      entries.push_back(NeighborEntry{id, *target, edge->source, edge->target, edge->edge_type});
    }
    return entries;
  }
  if (types.empty()) return graph.adjacent_edges(start, direction, std::nullopt);
  // One listing per name, appended in the order given, so a name written twice contributes its
  // relationships twice.
  for (const std::string& type : types) {
    std::vector<NeighborEntry> more = TRY(graph.adjacent_edges(start, direction, type));
    entries.insert(entries.end(), more.begin(), more.end());
  }
  return entries;
}

frame::FrameValue edge_cell(core::EdgeId id, uint32_t type, core::NodeId source, core::NodeId target) {
  return frame::FrameValue::edge_ref(id, type, source, target);
}

// Picks the cheaper end to read from, lists the relationships between the two nodes, then clones
// the row for each one not in the bound set.
QueryExpected<void> expand_one_hop(core::NodeId from, core::NodeId to, Direction direction,
                                   std::span<const std::string> types, const IdSet& bound, size_t rel_slot,
                                   size_t to_slot, const frame::Frame& row,
                                   const core::graph::GraphAccess& graph, std::optional<uint64_t> limit,
                                   std::vector<frame::Frame>& out) {
  core::NodeId scan_from = from;
  core::NodeId scan_to = to;
  Direction scan_direction = direction;
  if (direction == Direction::Both) {
    // A loop would be listed once per side.
    if (from == to) scan_direction = Direction::Outgoing;
  } else {
    // Degrees count relationships of every type, so they only estimate the cost. If from has 500
    // outgoing and to has 3 incoming, the hop is read from to in the incoming direction, which
    // finds the same relationships. On a tie, or if the first degree cannot be read, the scan
    // stays at from.
    const core::StorageResult<uint64_t> d1 = graph.degree(from, direction);
    const core::StorageResult<uint64_t> d2 = graph.degree(to, opposite(direction));
    if (d1 && *d1 > d2.value_or(0)) {
      scan_from = to;
      scan_to = from;
      scan_direction = opposite(direction);
    }
  }
  const std::optional<std::vector<uint32_t>> type_ids = resolve_type_filter(graph, types);
  const std::vector<core::EdgeId> ids =
      TRY(graph.edges_between(scan_from, scan_to, scan_direction, type_filter_of(type_ids)));
  for (core::EdgeId id : ids) {
    if (bound.contains(id.value)) continue;
    const core::graph::EdgeRecordRef edge = TRY(graph.get_edge(id));
    frame::Frame copy = row.clone();
    // The ends come from the stored record, so the cell is the same whichever end was scanned.
    copy[rel_slot] = edge_cell(id, edge->edge_type, edge->source, edge->target);
    // Uses to and not scan_to, which names the other node after a swap.
    copy[to_slot] = frame::FrameValue::from_value(CypherValue(to));
    out.push_back(std::move(copy));
    // Checked after each append against the whole of out, so with a limit of 10 and 8 rows already
    // there, this call adds at most 2.
    if (limit && out.size() >= *limit) return {};
  }
  return {};
}

}  // namespace cypher::operators
