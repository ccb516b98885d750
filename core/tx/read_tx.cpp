#include "core/tx/read_tx.h"

#include "core/tx/snapshot_reader.h"
#include "core/tx/tx_manager.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::tx {

ReadTx::~ReadTx() {
  if (manager_ != nullptr) manager_->release_read(slot_);
}

ReadTx::ReadTx(ReadTx&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      graph_(other.graph_),
      snapshot_(other.snapshot_),
      slot_(other.slot_) {}

ReadTx& ReadTx::operator=(ReadTx&& other) noexcept {
  if (this != &other) {
    if (manager_ != nullptr) manager_->release_read(slot_);
    manager_ = std::exchange(other.manager_, nullptr);
    graph_ = other.graph_;
    snapshot_ = other.snapshot_;
    slot_ = other.slot_;
  }
  return *this;
}

template <typename F>
auto ReadTx::guarded(F&& fn) const {
  VERIFY(manager_ != nullptr);
  sync::ReaderGuard::Entered entered(manager_->guard_, slot_);
  const SnapshotReader reader(graph_->store, graph_->versions, snapshot_);
  return fn(reader);
}

StorageResult<graph::NodeRecordRef> ReadTx::get_node(NodeId id) const {
  return guarded([&](const SnapshotReader& r) { return r.get_node(id); });
}

StorageResult<graph::EdgeRecordRef> ReadTx::get_edge(EdgeId id) const {
  return guarded([&](const SnapshotReader& r) { return r.get_edge(id); });
}

bool ReadTx::node_has_label(NodeId id, uint32_t label) const {
  return guarded([&](const SnapshotReader& r) { return r.node_has_label(id, label); });
}

uint64_t ReadTx::node_count() const {
  return guarded([&](const SnapshotReader& r) { return r.node_count(); });
}

uint64_t ReadTx::edge_count() const {
  return guarded([&](const SnapshotReader& r) { return r.edge_count(); });
}

std::vector<NodeId> ReadTx::all_node_ids() const {
  return guarded([&](const SnapshotReader& r) { return r.all_node_ids(); });
}

std::vector<EdgeId> ReadTx::all_edge_ids() const {
  return guarded([&](const SnapshotReader& r) { return r.all_edge_ids(); });
}

std::vector<NodeId> ReadTx::nodes_by_label(std::string_view label) const {
  return guarded([&](const SnapshotReader& r) { return r.nodes_by_label(label); });
}

namespace {

using Entries = std::vector<SnapshotReader::Entry>;

auto passes(const graph::EdgeTypeFilter& filter) {
  return [&filter](uint32_t t) { return filter.passes(t); };
}

}  // namespace

StorageResult<std::vector<NodeId>> ReadTx::neighbor_ids_by_type_name(NodeId id, graph::Direction dir,
                                                                     std::optional<std::string_view> type) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<std::vector<NodeId>> {
    if (r.plain()) return r.store().neighbor_ids_by_type_name(id, dir, type);
    const Entries list = TRY(r.entries_by_type_name(id, dir, type));
    std::vector<NodeId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(NodeId{e.entry.neighbor});
    return out;
  });
}

StorageResult<std::vector<EdgeId>> ReadTx::edge_ids_by_type_name(NodeId id, graph::Direction dir,
                                                                 std::optional<std::string_view> type) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<std::vector<EdgeId>> {
    if (r.plain()) return r.store().edge_ids_by_type_name(id, dir, type);
    const Entries list = TRY(r.entries_by_type_name(id, dir, type));
    std::vector<EdgeId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(EdgeId{e.entry.edge});
    return out;
  });
}

StorageResult<std::vector<graph::AdjacentEdge>> ReadTx::adjacent_edges(NodeId id, graph::Direction dir,
                                                                       std::optional<std::string_view> type) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<std::vector<graph::AdjacentEdge>> {
    if (r.plain()) return r.store().adjacent_edges(id, dir, type);
    const Entries list = TRY(r.entries_by_type_name(id, dir, type));
    std::vector<graph::AdjacentEdge> out;
    out.reserve(list.size());
    for (const auto& [e, outgoing] : list) {
      const NodeId neighbor{e.neighbor};
      out.push_back(graph::AdjacentEdge{EdgeId{e.edge}, neighbor, outgoing ? id : neighbor,
                                        outgoing ? neighbor : id, e.edge_type});
    }
    return out;
  });
}

StorageResult<std::vector<NodeId>> ReadTx::neighbor_ids(NodeId id, graph::Direction dir,
                                                        graph::EdgeTypeFilter filter) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<std::vector<NodeId>> {
    if (r.plain()) return r.store().neighbor_ids(id, dir, filter);
    const Entries list = TRY(r.entries(id, dir, passes(filter)));
    std::vector<NodeId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(NodeId{e.entry.neighbor});
    return out;
  });
}

StorageResult<std::vector<std::pair<EdgeId, NodeId>>> ReadTx::edge_neighbor_pairs(NodeId id, graph::Direction dir,
                                                                                  graph::EdgeTypeFilter filter) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<std::vector<std::pair<EdgeId, NodeId>>> {
    if (r.plain()) return r.store().edge_neighbor_pairs(id, dir, filter);
    const Entries list = TRY(r.entries(id, dir, passes(filter)));
    std::vector<std::pair<EdgeId, NodeId>> out;
    out.reserve(list.size());
    for (const auto& e : list) out.emplace_back(EdgeId{e.entry.edge}, NodeId{e.entry.neighbor});
    return out;
  });
}

StorageResult<std::vector<EdgeId>> ReadTx::edges_between(NodeId id, NodeId other, graph::Direction dir,
                                                         graph::EdgeTypeFilter filter) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<std::vector<EdgeId>> {
    if (r.plain()) return r.store().edges_between(id, other, dir, filter);
    const Entries list = TRY(r.entries(id, dir, passes(filter)));
    std::vector<EdgeId> out;
    for (const auto& e : list)
      if (e.entry.neighbor == other.value) out.push_back(EdgeId{e.entry.edge});
    return out;
  });
}

StorageResult<void> ReadTx::for_each_neighbor(NodeId id, graph::Direction dir, graph::EdgeTypeFilter filter,
                                              util::FunctionRef<void(NodeId)> fn) const {
  const std::vector<NodeId> neighbors = TRY(neighbor_ids(id, dir, filter));
  for (const NodeId n : neighbors) fn(n);
  return {};
}

void ReadTx::expand_batch(std::span<const NodeId> ids, graph::Direction dir, graph::EdgeTypeFilter filter,
                          graph::IdSet<NodeId>& out) const {
  guarded([&](const SnapshotReader& r) {
    r.expand_batch(ids, dir, filter, out);
    return 0;
  });
}

StorageResult<uint64_t> ReadTx::degree(NodeId id, graph::Direction dir) const {
  return guarded([&](const SnapshotReader& r) -> StorageResult<uint64_t> {
    if (r.plain()) return r.store().degree(id, dir);
    const Entries list = TRY(r.entries(id, dir, [](uint32_t) { return true; }));
    return list.size();
  });
}

StorageResult<std::optional<PropertyValue>> ReadTx::node_property(NodeId id, std::string_view key) const {
  return guarded([&](const SnapshotReader& r) { return r.node_property(id, key); });
}

StorageResult<std::optional<PropertyValue>> ReadTx::node_property_by_key_id(NodeId id, uint32_t key) const {
  return guarded([&](const SnapshotReader& r) { return r.node_property_by_key_id(id, key); });
}

StorageResult<std::optional<PropertyValue>> ReadTx::edge_property(EdgeId id, std::string_view key) const {
  return guarded([&](const SnapshotReader& r) { return r.edge_property(id, key); });
}

void ReadTx::node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                   std::span<std::optional<PropertyValue>> out) const {
  guarded([&](const SnapshotReader& r) {
    r.node_properties_batch(ids, keys, out);
    return 0;
  });
}

void ReadTx::node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                       std::span<int64_t> values, std::span<uint8_t> present) const {
  guarded([&](const SnapshotReader& r) {
    r.node_int_properties_batch(ids, keys, values, present);
    return 0;
  });
}

// Names never move once interned, and lookups may run beside the writer's
// interning; the graph lives as long as this transaction.
const Interner& ReadTx::interner() const { return graph_->store.interner(); }

std::shared_ptr<const graph::GraphStats> ReadTx::statistics() const {
  return guarded([&](const SnapshotReader& r) { return r.store().statistics(); });
}

std::optional<std::vector<NodeId>> ReadTx::node_index_lookup(std::string_view label, std::string_view key,
                                                             const graph::IndexKey& value) const {
  return guarded([&](const SnapshotReader& r) { return r.node_index_lookup(label, key, value); });
}

std::optional<std::vector<NodeId>> ReadTx::node_index_range(std::string_view label, std::string_view key,
                                                            const graph::RangeBound& lower,
                                                            const graph::RangeBound& upper) const {
  return guarded([&](const SnapshotReader& r) { return r.node_index_range(label, key, lower, upper); });
}

std::shared_ptr<const graph::NodeIndexDefs> ReadTx::node_indexes() const {
  return guarded([&](const SnapshotReader& r) { return r.store().node_indexes(); });
}

std::shared_ptr<const graph::ConstraintSet> ReadTx::constraints() const {
  return guarded([&](const SnapshotReader& r) { return r.store().constraints(); });
}

std::optional<std::vector<EdgeId>> ReadTx::edge_index_lookup(std::string_view type, std::string_view key,
                                                             const graph::IndexKey& value) const {
  return guarded([&](const SnapshotReader& r) { return r.edge_index_lookup(type, key, value); });
}

std::shared_ptr<const graph::EdgeIndexDefs> ReadTx::edge_indexes() const {
  return guarded([&](const SnapshotReader& r) { return r.store().edge_indexes(); });
}

}  // namespace core::tx
