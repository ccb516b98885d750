#pragma once

// UnregisteredReadView: a read view of a database's live store without a
// reader slot or a snapshot, for the query planner (names, index and
// constraint definitions, statistics, counts). It sees every change as soon as
// a writer has applied it, including those of a write transaction that is
// still open.
//
// Each operation still enters the reader guard (on the one slot that all
// views share), so it never reads the store while a writer changes it; the
// view keeps the graph it was made on alive, so the interner and the other
// references it hands out stay valid as long as the view, even across a
// whole-graph replacement. Records come back as owned copies.
//
// Threads: one thread at a time; it gives no shareable handle. Changes are
// refused (ReadOnlyTransaction). The manager must outlive it.

#include <memory>

#include "core/graph/read_only_graph_access.h"

namespace core::tx {

class TxManager;
struct VersionedGraph;

class UnregisteredReadView final : public graph::ReadOnlyGraphAccess {
 public:
  explicit UnregisteredReadView(TxManager& manager);
  ~UnregisteredReadView() override;
  UnregisteredReadView(UnregisteredReadView&&) noexcept;
  UnregisteredReadView& operator=(UnregisteredReadView&&) noexcept;

  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return nullptr; }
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
  // Calls fn after leaving the guard.
  [[nodiscard]] StorageResult<void> for_each_neighbor(NodeId id, graph::Direction dir, graph::EdgeTypeFilter filter,
                                                      util::FunctionRef<void(NodeId)> fn) const override;
  void expand_batch(std::span<const NodeId> ids, graph::Direction dir, graph::EdgeTypeFilter filter,
                    graph::IdSet<NodeId>& out) const override;
  [[nodiscard]] StorageResult<uint64_t> degree(NodeId id, graph::Direction dir) const override;
  [[nodiscard]] const Interner& interner() const override;
  [[nodiscard]] std::shared_ptr<const graph::GraphStats> statistics() const override;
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
  template <typename F>
  auto guarded(F&& fn) const;

  TxManager* manager_;
  std::shared_ptr<const VersionedGraph> graph_;
};

}  // namespace core::tx
