#pragma once

// The small routines every expanding operator shares: reading the start
// node out of a row, the relationships other variables of the pattern
// already hold (relationship uniqueness), the type names of cells for
// error texts, the type filter of a hop, and all rows of one hop between
// two bound nodes.
//
// All are pure functions of their arguments and the graph; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/adjacency.h"
#include "core/graph/graph_access.h"
#include "core/graph/id_hash.h"
#include "core/ids.h"
#include "cypher/ast/ast.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::operators {

// One relationship seen from a node (the neighbour is the other end; start
// and end are the relationship's own source and target).
using NeighborEntry = core::graph::AdjacentEdge;

// A set of relationship ids.
using IdSet = core::graph::IdSet<uint64_t>;

// The node id a cell holds: a NodeRef, a Node or a boxed node reference.
// Null is the semantic error "variable not bound"; any other cell the type
// error "expected node, got {}" with slot_type_name of the cell. `slot` lies
// inside the row (a fault of the caller otherwise: it aborts).
[[nodiscard]] QueryExpected<core::NodeId> assign_node_id(const frame::Frame& row, size_t slot);

// The node id a cell holds when it holds a node, else none.
[[nodiscard]] std::optional<core::NodeId> node_id_in(const frame::FrameValue& cell);

// Appends to `out`, as seen from `from`, the entries of one side of its
// adjacency list whose type is `type` (every type when none), in list order.
void append_neighbor_entries(std::vector<NeighborEntry>& out, core::NodeId from, core::graph::Direction side,
                             std::span<const core::graph::AdjacencyEntry> entries,
                             std::optional<uint32_t> type);

// The ids of the relationships the cells at `slots` hold: EdgeRefs, boxed
// relationships and the relationships inside boxed lists. Nothing else
// counts (paths included).
[[nodiscard]] IdSet collect_edge_ids(const frame::Frame& row, std::span<const size_t> slots);

// "NULL", "BOOLEAN", "INTEGER", "FLOAT", "NODE", "RELATIONSHIP", "PATH", or
// the type name of a boxed value's kind.
[[nodiscard]] std::string_view slot_type_name(const frame::FrameValue& cell);

// The type ids of `types` that the graph knows; none when `types` is empty
// (every type passes). Unknown names are left out, so the set may be empty
// (nothing passes).
[[nodiscard]] std::optional<std::vector<uint32_t>> resolve_type_filter(const core::graph::GraphAccess& graph,
                                                                       std::span<const std::string> types);

// The filter over a resolved set; borrows it.
[[nodiscard]] inline core::graph::EdgeTypeFilter type_filter_of(
    const std::optional<std::vector<uint32_t>>& ids) {
  return ids ? core::graph::EdgeTypeFilter(*ids) : core::graph::EdgeTypeFilter();
}

// Outgoing and incoming swapped; both stays.
[[nodiscard]] core::graph::Direction opposite(core::graph::Direction d);

// The adjacency direction of a pattern direction.
[[nodiscard]] core::graph::Direction graph_direction(ast::Direction direction);

// The slots of those of `names` that the layout holds, in order: the other
// relationship variables of a pattern.
[[nodiscard]] std::vector<size_t> other_relationship_slots(std::span<const std::string> names,
                                                           const frame::FrameLayout& layout);

// The cell of a relationship as rows carry it.
[[nodiscard]] frame::FrameValue edge_cell(core::EdgeId id, uint32_t type, core::NodeId source,
                                          core::NodeId target);

// Whether a type name appears twice in `types` (then any relationship can
// be listed twice for one start node, not only a loop).
[[nodiscard]] bool has_repeated_type(std::span<const std::string> types);

// The relationships one hop from `start` takes for `row`, in the graph's
// order: when the row binds the hop's end (`to_slot` holds a node), those
// between `start` and that node that are not in `bound`; otherwise every
// relationship in `direction`, of each of `types` in turn (every type when
// empty). Repeats (a loop from both sides, a type named twice) and, for an
// unbound end, the relationships in `bound` are left to the caller.
[[nodiscard]] QueryExpected<std::vector<NeighborEntry>> hop_entries(
    const frame::Frame& row, size_t to_slot, core::NodeId start, core::graph::Direction direction,
    std::span<const std::string> types, const IdSet& bound, const core::graph::GraphAccess& graph);

// Appends to `out` one copy of `row` per relationship of one hop from
// `from` to `to` (both bound) in `direction`, of one of `types`, not in
// `bound`: its `rel_slot` cell holds the relationship, its `to_slot` cell
// NodeRef(to). The hop is read from whichever end has the fewer
// relationships; the rows are the same either way. With a `limit`, stops as
// soon as `out` holds that many rows (rows already in it count). Graph
// errors are returned; rows appended before stay.
[[nodiscard]] QueryExpected<void> expand_one_hop(
    core::NodeId from, core::NodeId to, core::graph::Direction direction, std::span<const std::string> types,
    const IdSet& bound, size_t rel_slot, size_t to_slot, const frame::Frame& row,
    const core::graph::GraphAccess& graph, std::optional<uint64_t> limit, std::vector<frame::Frame>& out);

}  // namespace cypher::operators
