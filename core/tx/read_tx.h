#pragma once

// ReadTx: a read transaction. It answers every reading operation of
// GraphAccess exactly as the graph was committed at its snapshot: never a
// change of a write transaction that is still open or was rolled back, never
// one committed after the snapshot, however long it stays open. Writers
// change the live store in place; the transaction undoes, for the ids it
// reads, the changes that the version chains record after its snapshot. When
// there are no chains (no writer overlapped a reader) it answers from the
// store directly.
//
// Every operation enters the reader guard of the transaction's slot for its
// duration, so it never overlaps a writer's exclusive section. Records and
// values come back as owned copies. The reference getters (interner,
// statistics, index definitions, constraints) return the store's current
// objects: the interner lives as long as the transaction, the others are
// immutable snapshots; schema changes (indexes, constraints, statistics) are
// seen at once, as they change no data.
//
// Threads: any number of threads may read through one ReadTx at once
// (as_sync_graph returns it). It holds one of the manager's reader slots
// until it is destroyed; the manager must outlive it. Changes are refused
// (ReadOnlyTransaction).

#include <cstddef>
#include <cstdint>

#include "core/graph/read_only_graph_access.h"
#include "core/tx/hybrid_clock.h"

namespace core::tx {

class TxManager;
struct VersionedGraph;

class ReadTx final : public graph::ReadOnlyGraphAccess {
 public:
  ~ReadTx() override;
  ReadTx(ReadTx&& other) noexcept;
  ReadTx& operator=(ReadTx&& other) noexcept;
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

  // The stamp of the last commit the transaction sees.
  [[nodiscard]] HybridTimestamp snapshot() const { return HybridTimestamp::from_packed(snapshot_); }
  [[nodiscard]] uint64_t snapshot_packed() const { return snapshot_; }
  [[nodiscard]] size_t slot() const { return slot_; }

  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return this; }
  [[nodiscard]] StorageResult<graph::NodeRecordRef> get_node(NodeId id) const override;
  [[nodiscard]] StorageResult<graph::EdgeRecordRef> get_edge(EdgeId id) const override;
  [[nodiscard]] bool node_has_label(NodeId id, uint32_t label) const override;
  [[nodiscard]] uint64_t node_count() const override;
  [[nodiscard]] uint64_t edge_count() const override;
  [[nodiscard]] std::vector<NodeId> all_node_ids() const override;
  [[nodiscard]] std::vector<EdgeId> all_edge_ids() const override;
  [[nodiscard]] std::vector<NodeId> nodes_by_label(std::string_view label) const override;
  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids_by_type_name(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<EdgeId>> edge_ids_by_type_name(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property(NodeId id,
                                                                         std::string_view key) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property_by_key_id(NodeId id,
                                                                                   uint32_t key) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> edge_property(EdgeId id,
                                                                         std::string_view key) const override;
  void node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                             std::span<std::optional<PropertyValue>> out) const override;
  void node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                 std::span<int64_t> values, std::span<uint8_t> present) const override;
  [[nodiscard]] StorageResult<std::vector<graph::AdjacentEdge>> adjacent_edges(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids(NodeId id, graph::Direction dir,
                                                                graph::EdgeTypeFilter filter) const override;
  [[nodiscard]] StorageResult<std::vector<std::pair<EdgeId, NodeId>>> edge_neighbor_pairs(
      NodeId id, graph::Direction dir, graph::EdgeTypeFilter filter) const override;
  [[nodiscard]] StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other, graph::Direction dir,
                                                                 graph::EdgeTypeFilter filter) const override;
  // Calls fn after leaving the guard, with the neighbours collected inside
  // it, so fn may read through this transaction again.
  [[nodiscard]] StorageResult<void> for_each_neighbor(NodeId id, graph::Direction dir, graph::EdgeTypeFilter filter,
                                                      util::FunctionRef<void(NodeId)> fn) const override;
  void expand_batch(std::span<const NodeId> ids, graph::Direction dir, graph::EdgeTypeFilter filter,
                    graph::IdSet<NodeId>& out) const override;
  [[nodiscard]] StorageResult<uint64_t> degree(NodeId id, graph::Direction dir) const override;
  [[nodiscard]] const Interner& interner() const override;
  [[nodiscard]] std::shared_ptr<const graph::GraphStats> statistics() const override;
  // Index reads answer as of the snapshot too: an id is listed when the
  // node held the label and the value at the snapshot.
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label, std::string_view key,
                                                                     const graph::IndexKey& value) const override;
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_range(std::string_view label, std::string_view key,
                                                                    const graph::RangeBound& lower,
                                                                    const graph::RangeBound& upper) const override;
  [[nodiscard]] std::shared_ptr<const graph::NodeIndexDefs> node_indexes() const override;
  [[nodiscard]] std::shared_ptr<const graph::ConstraintSet> constraints() const override;
  [[nodiscard]] std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type, std::string_view key,
                                                                     const graph::IndexKey& value) const override;
  [[nodiscard]] std::shared_ptr<const graph::EdgeIndexDefs> edge_indexes() const override;

 private:
  friend class TxManager;
  ReadTx(TxManager& manager, const VersionedGraph& graph, uint64_t snapshot, size_t slot)
      : manager_(&manager), graph_(&graph), snapshot_(snapshot), slot_(slot) {}

  // Runs fn(store, snapshot reader or null) inside the slot's guard; the
  // reader is null when no chain is involved.
  template <typename F>
  auto guarded(F&& fn) const;

  TxManager* manager_;
  const VersionedGraph* graph_;
  uint64_t snapshot_;
  size_t slot_;
};

}  // namespace core::tx
