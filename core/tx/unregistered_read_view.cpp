#include "core/tx/unregistered_read_view.h"

#include "core/tx/tx_manager.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::tx {

namespace {

constexpr size_t kSlot = sync::ReaderGuard::kSharedSlot;

}  // namespace

UnregisteredReadView::UnregisteredReadView(TxManager& manager) : manager_(&manager) {
  sync::ReaderGuard::Entered entered(manager.guard_, kSlot);
  graph_ = manager.current_;
}

UnregisteredReadView::~UnregisteredReadView() = default;
UnregisteredReadView::UnregisteredReadView(UnregisteredReadView&&) noexcept = default;
UnregisteredReadView& UnregisteredReadView::operator=(UnregisteredReadView&&) noexcept = default;

template <typename F>
auto UnregisteredReadView::guarded(F&& fn) const {
  VERIFY(graph_ != nullptr);
  sync::ReaderGuard::Entered entered(manager_->guard_, kSlot);
  return fn(graph_->store);
}

using graph::GraphStore;

StorageResult<graph::NodeRecordRef> UnregisteredReadView::get_node(NodeId id) const {
  return guarded([&](const GraphStore& s) -> StorageResult<graph::NodeRecordRef> {
    return graph::NodeRecordRef::owned(TRY(s.get_node(id)).into_owned());
  });
}

StorageResult<graph::EdgeRecordRef> UnregisteredReadView::get_edge(EdgeId id) const {
  return guarded([&](const GraphStore& s) -> StorageResult<graph::EdgeRecordRef> {
    return graph::EdgeRecordRef::owned(TRY(s.get_edge(id)).into_owned());
  });
}

bool UnregisteredReadView::node_has_label(NodeId id, uint32_t label) const {
  return guarded([&](const GraphStore& s) { return s.node_has_label(id, label); });
}

uint64_t UnregisteredReadView::node_count() const {
  return guarded([&](const GraphStore& s) { return s.node_count(); });
}

uint64_t UnregisteredReadView::edge_count() const {
  return guarded([&](const GraphStore& s) { return s.edge_count(); });
}

std::vector<NodeId> UnregisteredReadView::all_node_ids() const {
  return guarded([&](const GraphStore& s) { return s.all_node_ids(); });
}

std::vector<EdgeId> UnregisteredReadView::all_edge_ids() const {
  return guarded([&](const GraphStore& s) { return s.all_edge_ids(); });
}

std::vector<NodeId> UnregisteredReadView::nodes_by_label(std::string_view label) const {
  return guarded([&](const GraphStore& s) { return s.nodes_by_label(label); });
}

StorageResult<std::vector<NodeId>> UnregisteredReadView::neighbor_ids_by_type_name(
    NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
  return guarded([&](const GraphStore& s) { return s.neighbor_ids_by_type_name(id, dir, type); });
}

StorageResult<std::vector<EdgeId>> UnregisteredReadView::edge_ids_by_type_name(
    NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
  return guarded([&](const GraphStore& s) { return s.edge_ids_by_type_name(id, dir, type); });
}

StorageResult<std::optional<PropertyValue>> UnregisteredReadView::node_property(NodeId id,
                                                                                std::string_view key) const {
  return guarded([&](const GraphStore& s) { return s.node_property(id, key); });
}

StorageResult<std::optional<PropertyValue>> UnregisteredReadView::node_property_by_key_id(NodeId id,
                                                                                          uint32_t key) const {
  return guarded([&](const GraphStore& s) { return s.node_property_by_key_id(id, key); });
}

StorageResult<std::optional<PropertyValue>> UnregisteredReadView::edge_property(EdgeId id,
                                                                                std::string_view key) const {
  return guarded([&](const GraphStore& s) { return s.edge_property(id, key); });
}

void UnregisteredReadView::node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                                 std::span<std::optional<PropertyValue>> out) const {
  guarded([&](const GraphStore& s) {
    s.node_properties_batch(ids, keys, out);
    return 0;
  });
}

void UnregisteredReadView::node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                                     std::span<int64_t> values, std::span<uint8_t> present) const {
  guarded([&](const GraphStore& s) {
    s.node_int_properties_batch(ids, keys, values, present);
    return 0;
  });
}

StorageResult<std::vector<graph::AdjacentEdge>> UnregisteredReadView::adjacent_edges(
    NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
  return guarded([&](const GraphStore& s) { return s.adjacent_edges(id, dir, type); });
}

StorageResult<std::vector<NodeId>> UnregisteredReadView::neighbor_ids(NodeId id, graph::Direction dir,
                                                                      graph::EdgeTypeFilter filter) const {
  return guarded([&](const GraphStore& s) { return s.neighbor_ids(id, dir, filter); });
}

StorageResult<std::vector<std::pair<EdgeId, NodeId>>> UnregisteredReadView::edge_neighbor_pairs(
    NodeId id, graph::Direction dir, graph::EdgeTypeFilter filter) const {
  return guarded([&](const GraphStore& s) { return s.edge_neighbor_pairs(id, dir, filter); });
}

StorageResult<std::vector<EdgeId>> UnregisteredReadView::edges_between(NodeId id, NodeId other, graph::Direction dir,
                                                                       graph::EdgeTypeFilter filter) const {
  return guarded([&](const GraphStore& s) { return s.edges_between(id, other, dir, filter); });
}

StorageResult<void> UnregisteredReadView::for_each_neighbor(NodeId id, graph::Direction dir,
                                                            graph::EdgeTypeFilter filter,
                                                            util::FunctionRef<void(NodeId)> fn) const {
  const std::vector<NodeId> neighbors = TRY(neighbor_ids(id, dir, filter));
  for (const NodeId n : neighbors) fn(n);
  return {};
}

void UnregisteredReadView::expand_batch(std::span<const NodeId> ids, graph::Direction dir,
                                        graph::EdgeTypeFilter filter, graph::IdSet<NodeId>& out) const {
  guarded([&](const GraphStore& s) {
    s.expand_batch(ids, dir, filter, out);
    return 0;
  });
}

StorageResult<uint64_t> UnregisteredReadView::degree(NodeId id, graph::Direction dir) const {
  return guarded([&](const GraphStore& s) { return s.degree(id, dir); });
}

const Interner& UnregisteredReadView::interner() const { return graph_->store.interner(); }

std::shared_ptr<const graph::GraphStats> UnregisteredReadView::statistics() const {
  return guarded([&](const GraphStore& s) { return s.statistics(); });
}

std::optional<std::vector<NodeId>> UnregisteredReadView::node_index_lookup(std::string_view label,
                                                                           std::string_view key,
                                                                           const graph::IndexKey& value) const {
  return guarded([&](const GraphStore& s) { return s.node_index_lookup(label, key, value); });
}

std::optional<std::vector<NodeId>> UnregisteredReadView::node_index_range(std::string_view label,
                                                                          std::string_view key,
                                                                          const graph::RangeBound& lower,
                                                                          const graph::RangeBound& upper) const {
  return guarded([&](const GraphStore& s) { return s.node_index_range(label, key, lower, upper); });
}

std::shared_ptr<const graph::NodeIndexDefs> UnregisteredReadView::node_indexes() const {
  return guarded([&](const GraphStore& s) { return s.node_indexes(); });
}

std::shared_ptr<const graph::ConstraintSet> UnregisteredReadView::constraints() const {
  return guarded([&](const GraphStore& s) { return s.constraints(); });
}

std::optional<std::vector<EdgeId>> UnregisteredReadView::edge_index_lookup(std::string_view type,
                                                                           std::string_view key,
                                                                           const graph::IndexKey& value) const {
  return guarded([&](const GraphStore& s) { return s.edge_index_lookup(type, key, value); });
}

std::shared_ptr<const graph::EdgeIndexDefs> UnregisteredReadView::edge_indexes() const {
  return guarded([&](const GraphStore& s) { return s.edge_indexes(); });
}

}  // namespace core::tx
