/*
 * Each definition here enters the handle's read() with a generic lambda, calls the operation of
 * the same name on whatever reader it is given, and passes the result back out through read().
 * Operations that return a value do this through SKELVORN_FORWARD, whose lambda captures the
 * enclosing method's parameters by reference; the void ones spell the lambda out. get_node and
 * get_edge may also copy the record while still inside, and for_each_neighbor is built on
 * visit_adjacency instead of the reader's operation of its own name. The macro is undefined at the
 * end, so it does not leak into the sources that include these definitions.
 */
#pragma once

// The member definitions of ForwardingGraphAccess (forwarding_graph_access.h
// says who includes this).

#include <boost/container/small_vector.hpp>

#include "core/graph/forwarding_graph_access.h"

namespace core::graph {

// A handle's reader lambda: the handle passes its reader (whatever type).
#define SKELVORN_FORWARD(call) handle().read([&](const auto& r) { return r.call; })

template <typename Handle, typename Base>
StorageResult<NodeRecordRef> ForwardingGraphAccess<Handle, Base>::get_node(NodeId id) const {
  // The return type is spelled out because the two returns start from different expressions and
  // must both end as a StorageResult.
  return handle().read([&](const auto& r) -> StorageResult<NodeRecordRef> {
    StorageResult<NodeRecordRef> found = r.get_node(id);
    // A failed result has to leave here too, since the next line dereferences it. This is a plain
    // if, so the copying line is compiled even for handles whose kOwnedRecords is false.
    if (!Handle::kOwnedRecords || !found) return found;
    // The copy is made inside the lambda, while the protection is still held. Done after read(),
    // it could read a record that a writer is already changing.
    return NodeRecordRef::owned(std::move(*found).into_owned());
  });
}

template <typename Handle, typename Base>
StorageResult<EdgeRecordRef> ForwardingGraphAccess<Handle, Base>::get_edge(EdgeId id) const {
  return handle().read([&](const auto& r) -> StorageResult<EdgeRecordRef> {
    StorageResult<EdgeRecordRef> found = r.get_edge(id);
    // Same rule as in get_node: errors and borrowed records pass unchanged, and only a found
    // record on an owning handle reaches the copy.
    if (!Handle::kOwnedRecords || !found) return found;
    return EdgeRecordRef::owned(std::move(*found).into_owned());
  });
}

template <typename Handle, typename Base>
bool ForwardingGraphAccess<Handle, Base>::node_has_label(NodeId id, uint32_t label) const {
  // Expands to handle().read([&](const auto& r) { return r.node_has_label(id, label); }). The
  // comma sits inside the call's parentheses, so the macro still sees one argument.
  return SKELVORN_FORWARD(node_has_label(id, label));
}

template <typename Handle, typename Base>
uint64_t ForwardingGraphAccess<Handle, Base>::node_count() const {
  return SKELVORN_FORWARD(node_count());
}

template <typename Handle, typename Base>
uint64_t ForwardingGraphAccess<Handle, Base>::edge_count() const {
  // Each call enters read() on its own. On a handle over the live store, a node_count() followed
  // by this may therefore straddle a change and describe two different states.
  return SKELVORN_FORWARD(edge_count());
}

template <typename Handle, typename Base>
std::vector<NodeId> ForwardingGraphAccess<Handle, Base>::all_node_ids() const {
  return SKELVORN_FORWARD(all_node_ids());
}

template <typename Handle, typename Base>
std::vector<EdgeId> ForwardingGraphAccess<Handle, Base>::all_edge_ids() const {
  return SKELVORN_FORWARD(all_edge_ids());
}

template <typename Handle, typename Base>
std::vector<NodeId> ForwardingGraphAccess<Handle, Base>::nodes_by_label(std::string_view label) const {
  return SKELVORN_FORWARD(nodes_by_label(label));
}

template <typename Handle, typename Base>
uint64_t ForwardingGraphAccess<Handle, Base>::node_count_by_label(std::string_view label) const {
  // Asks the reader for its own count instead of taking the size of nodes_by_label(), so no list
  // is built under the protection.
  return SKELVORN_FORWARD(node_count_by_label(label));
}

template <typename Handle, typename Base>
uint64_t ForwardingGraphAccess<Handle, Base>::edge_count_by_type(std::string_view type) const {
  return SKELVORN_FORWARD(edge_count_by_type(type));
}

template <typename Handle, typename Base>
StorageResult<std::vector<NodeId>> ForwardingGraphAccess<Handle, Base>::neighbor_ids_by_type_name(
    NodeId id, Direction dir, std::optional<std::string_view> type) const {
  // The type name goes through unresolved, so the reader looks it up and walks the node within one
  // protected call.
  return SKELVORN_FORWARD(neighbor_ids_by_type_name(id, dir, type));
}

template <typename Handle, typename Base>
StorageResult<std::vector<EdgeId>> ForwardingGraphAccess<Handle, Base>::edge_ids_by_type_name(
    NodeId id, Direction dir, std::optional<std::string_view> type) const {
  return SKELVORN_FORWARD(edge_ids_by_type_name(id, dir, type));
}

template <typename Handle, typename Base>
StorageResult<std::optional<PropertyValue>> ForwardingGraphAccess<Handle, Base>::node_property(
    NodeId id, std::string_view key) const {
  // The two layers stay apart: an error in the StorageResult is not the same answer as a
  // successful result holding an absent value.
  return SKELVORN_FORWARD(node_property(id, key));
}

template <typename Handle, typename Base>
StorageResult<std::optional<PropertyValue>> ForwardingGraphAccess<Handle, Base>::node_property_by_key_id(
    NodeId id, uint32_t key) const {
  return SKELVORN_FORWARD(node_property_by_key_id(id, key));
}

template <typename Handle, typename Base>
StorageResult<std::optional<PropertyValue>> ForwardingGraphAccess<Handle, Base>::edge_property(
    EdgeId id, std::string_view key) const {
  return SKELVORN_FORWARD(edge_property(id, key));
}

template <typename Handle, typename Base>
void ForwardingGraphAccess<Handle, Base>::node_properties_batch(
    std::span<const NodeId> ids, std::span<const uint32_t> keys,
    std::span<std::optional<PropertyValue>> out) const {
  // The whole batch runs under one read(), so no writer gets in between two rows. Sizes are not
  // checked here: with 3 ids and 2 keys, out needs 6 places, and keys[1] on ids[2] lands in out[2
  // * 2 + 1], which is out[5].
  handle().read([&](const auto& r) {
    r.node_properties_batch(ids, keys, out);
    // Gives read() a value to return, so that a handle may keep fn's result in a variable while it
    // leaves its protection; void could not be kept that way. The 0 itself is dropped.
    return 0;
  });
}

template <typename Handle, typename Base>
void ForwardingGraphAccess<Handle, Base>::node_int_properties_batch(std::span<const NodeId> ids,
                                                                    std::span<const uint32_t> keys,
                                                                    std::span<int64_t> values,
                                                                    std::span<uint8_t> present) const {
  handle().read([&](const auto& r) {
    // Callers test present before using the matching number, because a place marked 0 had no value
    // written.
    r.node_int_properties_batch(ids, keys, values, present);
    return 0;
  });
}

template <typename Handle, typename Base>
void ForwardingGraphAccess<Handle, Base>::node_text_matches(std::span<const NodeId> ids, uint32_t key,
                                                            std::string_view text,
                                                            std::span<GraphAccess::TextMatch> out) const {
  handle().read([&](const auto& r) {
    r.node_text_matches(ids, key, text, out);
    return 0;
  });
}

template <typename Handle, typename Base>
void ForwardingGraphAccess<Handle, Base>::visit_node_properties(std::span<const NodeId> ids,
                                                                GraphAccess::PropertiesVisitor visit) const {
  handle().read([&](const auto& r) {
    // Nothing is buffered here, so visit runs while the protection is held and must not come back
    // to the handle.
    r.visit_node_properties(ids, visit);
    return 0;
  });
}

template <typename Handle, typename Base>
StorageResult<std::vector<AdjacentEdge>> ForwardingGraphAccess<Handle, Base>::adjacent_edges(
    NodeId id, Direction dir, std::optional<std::string_view> type) const {
  return SKELVORN_FORWARD(adjacent_edges(id, dir, type));
}

template <typename Handle, typename Base>
StorageResult<std::vector<NodeId>> ForwardingGraphAccess<Handle, Base>::neighbor_ids(
    NodeId id, Direction dir, EdgeTypeFilter filter) const {
  return SKELVORN_FORWARD(neighbor_ids(id, dir, filter));
}

template <typename Handle, typename Base>
StorageResult<std::vector<std::pair<EdgeId, NodeId>>>
ForwardingGraphAccess<Handle, Base>::edge_neighbor_pairs(NodeId id, Direction dir,
                                                         EdgeTypeFilter filter) const {
  return SKELVORN_FORWARD(edge_neighbor_pairs(id, dir, filter));
}

template <typename Handle, typename Base>
StorageResult<std::vector<EdgeId>> ForwardingGraphAccess<Handle, Base>::edges_between(
    NodeId id, NodeId other, Direction dir, EdgeTypeFilter filter) const {
  return SKELVORN_FORWARD(edges_between(id, other, dir, filter));
}

template <typename Handle, typename Base>
StorageResult<void> ForwardingGraphAccess<Handle, Base>::for_each_neighbor(
    NodeId id, Direction dir, EdgeTypeFilter filter, util::FunctionRef<void(NodeId)> fn) const {
  // Collected first (without a heap allocation for most nodes), so that fn
  // runs outside the protection and may use the handle again, changes
  // included.
  boost::container::small_vector<NodeId, 64> neighbors;
  // Tells a missing node from one without neighbours: the first gets no visit, the second is
  // visited with an empty list.
  bool found = false;
  const NodeId one[] = {id};
  // With Direction::Both this lambda runs twice, outgoing side first, and both runs append to the
  // same vector. Outgoing entries to 7 and 9 and an incoming one from 7 give 7, 9, 7: duplicates
  // are kept.
  visit_adjacency(one, dir, [&](size_t, Direction, std::span<const AdjacencyEntry> list) {
    found = true;
    // Entries arrive unfiltered, so the type is tested here. Only ids are copied out, because the
    // span ends with the visit.
    for (const AdjacencyEntry& e : list)
      if (filter.passes(e.edge_type)) neighbors.push_back(NodeId{e.neighbor});
  });
  if (!found) return std::unexpected(StorageError::NodeNotFound{id});
  // Walks the local copy, so changes made by fn cannot disturb the loop; a neighbour that an
  // earlier fn call deleted is still passed on.
  for (const NodeId n : neighbors) fn(n);
  return {};
}

template <typename Handle, typename Base>
void ForwardingGraphAccess<Handle, Base>::expand_batch(std::span<const NodeId> ids, Direction dir,
                                                       EdgeTypeFilter filter, IdSet<NodeId>& out) const {
  handle().read([&](const auto& r) {
    r.expand_batch(ids, dir, filter, out);
    return 0;
  });
}

template <typename Handle, typename Base>
StorageResult<uint64_t> ForwardingGraphAccess<Handle, Base>::degree(NodeId id, Direction dir) const {
  // Takes no filter, so it can exceed the number of calls for_each_neighbor makes: of 5 entries
  // with 2 passing the filter, degree is 5 and fn runs twice.
  return SKELVORN_FORWARD(degree(id, dir));
}

template <typename Handle, typename Base>
void ForwardingGraphAccess<Handle, Base>::visit_adjacency(std::span<const NodeId> ids, Direction dir,
                                                          GraphAccess::AdjacencyVisitor visit) const {
  handle().read([&](const auto& r) {
    // for_each_neighbor relies on the reader visiting an existing node even when it has no
    // entries, and never visiting a missing one.
    r.visit_adjacency(ids, dir, visit);
    return 0;
  });
}

template <typename Handle, typename Base>
const Interner& ForwardingGraphAccess<Handle, Base>::interner() const {
  // The macro's lambda would deduce a plain Interner and so drop the reference; the explicit
  // return type keeps it referring to the reader's own object. That reference is used after read()
  // has ended, which the interner's lifetime rule allows.
  return handle().read([&](const auto& r) -> const Interner& { return r.interner(); });
}

template <typename Handle, typename Base>
std::shared_ptr<const GraphStats> ForwardingGraphAccess<Handle, Base>::statistics() const {
  // The shared_ptr is copied out under the protection, so the caller already holds its count when
  // a writer may next replace the statistics.
  return SKELVORN_FORWARD(statistics());
}

template <typename Handle, typename Base>
std::optional<std::vector<NodeId>> ForwardingGraphAccess<Handle, Base>::node_index_lookup(
    std::string_view label, std::string_view key, const IndexKey& value) const {
  // An absent result means that no index could answer, an empty list that nobody holds the value.
  // Callers must not treat the first as "no matches".
  return SKELVORN_FORWARD(node_index_lookup(label, key, value));
}

template <typename Handle, typename Base>
std::optional<std::vector<NodeId>> ForwardingGraphAccess<Handle, Base>::node_index_range(
    std::string_view label, std::string_view key, const RangeBound& lower, const RangeBound& upper) const {
  return SKELVORN_FORWARD(node_index_range(label, key, lower, upper));
}

template <typename Handle, typename Base>
std::shared_ptr<const NodeIndexDefs> ForwardingGraphAccess<Handle, Base>::node_indexes() const {
  return SKELVORN_FORWARD(node_indexes());
}

template <typename Handle, typename Base>
std::shared_ptr<const ConstraintSet> ForwardingGraphAccess<Handle, Base>::constraints() const {
  // Taken separately from node_indexes(), so on a live handle the two snapshots may come from
  // either side of a schema change.
  return SKELVORN_FORWARD(constraints());
}

template <typename Handle, typename Base>
std::optional<std::vector<EdgeId>> ForwardingGraphAccess<Handle, Base>::edge_index_lookup(
    std::string_view type, std::string_view key, const IndexKey& value) const {
  return SKELVORN_FORWARD(edge_index_lookup(type, key, value));
}

template <typename Handle, typename Base>
std::shared_ptr<const EdgeIndexDefs> ForwardingGraphAccess<Handle, Base>::edge_indexes() const {
  return SKELVORN_FORWARD(edge_indexes());
}

#undef SKELVORN_FORWARD

}  // namespace core::graph
