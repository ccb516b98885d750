#pragma once

// A read-only handle over a store for the tests: the refusals of
// ReadOnlyGraphAccess with every read forwarded to the store, records copied
// as a transaction's view would, and optionally no index lookups (a handle
// that cannot answer them).

#include "core/graph/read_only_graph_access.h"
#include "core/graph/store.h"

namespace core::graph::testing_support {

class ReadView final : public ReadOnlyGraphAccess {
 public:
  enum class Lookups : uint8_t { Answered, None };

  explicit ReadView(const GraphStore& store, Lookups lookups = Lookups::Answered)
      : s_(store), lookups_(lookups) {}

  const GraphAccess* as_sync_graph() const override { return nullptr; }
  StorageResult<NodeRecordRef> get_node(NodeId id) const override {
    StorageResult<NodeRecordRef> r = s_.get_node(id);
    if (!r) return r;
    return NodeRecordRef::owned(std::move(*r).into_owned());
  }
  StorageResult<EdgeRecordRef> get_edge(EdgeId id) const override {
    StorageResult<EdgeRecordRef> r = s_.get_edge(id);
    if (!r) return r;
    return EdgeRecordRef::owned(std::move(*r).into_owned());
  }
  bool node_has_label(NodeId id, uint32_t label) const override { return s_.node_has_label(id, label); }
  uint64_t node_count() const override { return s_.node_count(); }
  uint64_t edge_count() const override { return s_.edge_count(); }
  std::vector<NodeId> all_node_ids() const override { return s_.all_node_ids(); }
  std::vector<EdgeId> all_edge_ids() const override { return s_.all_edge_ids(); }
  std::vector<NodeId> nodes_by_label(std::string_view label) const override { return s_.nodes_by_label(label); }
  StorageResult<std::vector<NodeId>> neighbor_ids_by_type_name(NodeId id, Direction dir,
                                                               std::optional<std::string_view> type) const override {
    return s_.neighbor_ids_by_type_name(id, dir, type);
  }
  StorageResult<std::vector<EdgeId>> edge_ids_by_type_name(NodeId id, Direction dir,
                                                           std::optional<std::string_view> type) const override {
    return s_.edge_ids_by_type_name(id, dir, type);
  }
  StorageResult<std::optional<PropertyValue>> node_property(NodeId id, std::string_view key) const override {
    return s_.node_property(id, key);
  }
  StorageResult<std::optional<PropertyValue>> node_property_by_key_id(NodeId id, uint32_t key) const override {
    return s_.node_property_by_key_id(id, key);
  }
  StorageResult<std::optional<PropertyValue>> edge_property(EdgeId id, std::string_view key) const override {
    return s_.edge_property(id, key);
  }
  void node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                             std::span<std::optional<PropertyValue>> out) const override {
    s_.node_properties_batch(ids, keys, out);
  }
  void node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                 std::span<int64_t> values, std::span<uint8_t> present) const override {
    s_.node_int_properties_batch(ids, keys, values, present);
  }
  StorageResult<std::vector<AdjacentEdge>> adjacent_edges(NodeId id, Direction dir,
                                                          std::optional<std::string_view> type) const override {
    return s_.adjacent_edges(id, dir, type);
  }
  StorageResult<std::vector<NodeId>> neighbor_ids(NodeId id, Direction dir, EdgeTypeFilter filter) const override {
    return s_.neighbor_ids(id, dir, filter);
  }
  StorageResult<std::vector<std::pair<EdgeId, NodeId>>> edge_neighbor_pairs(NodeId id, Direction dir,
                                                                            EdgeTypeFilter filter) const override {
    return s_.edge_neighbor_pairs(id, dir, filter);
  }
  StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other, Direction dir,
                                                   EdgeTypeFilter filter) const override {
    return s_.edges_between(id, other, dir, filter);
  }
  StorageResult<void> for_each_neighbor(NodeId id, Direction dir, EdgeTypeFilter filter,
                                        util::FunctionRef<void(NodeId)> fn) const override {
    return s_.for_each_neighbor(id, dir, filter, fn);
  }
  void expand_batch(std::span<const NodeId> ids, Direction dir, EdgeTypeFilter filter,
                    IdSet<NodeId>& out) const override {
    s_.expand_batch(ids, dir, filter, out);
  }
  StorageResult<uint64_t> degree(NodeId id, Direction dir) const override { return s_.degree(id, dir); }
  const Interner& interner() const override { return s_.interner(); }
  std::shared_ptr<const GraphStats> statistics() const override { return s_.statistics(); }
  std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label, std::string_view key,
                                                       const IndexKey& value) const override {
    if (lookups_ == Lookups::None) return std::nullopt;
    return s_.node_index_lookup(label, key, value);
  }
  std::optional<std::vector<NodeId>> node_index_range(std::string_view label, std::string_view key,
                                                      const RangeBound& lower,
                                                      const RangeBound& upper) const override {
    if (lookups_ == Lookups::None) return std::nullopt;
    return s_.node_index_range(label, key, lower, upper);
  }
  std::shared_ptr<const NodeIndexDefs> node_indexes() const override { return s_.node_indexes(); }
  std::shared_ptr<const ConstraintSet> constraints() const override { return s_.constraints(); }
  std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type, std::string_view key,
                                                       const IndexKey& value) const override {
    if (lookups_ == Lookups::None) return std::nullopt;
    return s_.edge_index_lookup(type, key, value);
  }
  std::shared_ptr<const EdgeIndexDefs> edge_indexes() const override { return s_.edge_indexes(); }

 private:
  const GraphStore& s_;
  Lookups lookups_;
};

}  // namespace core::graph::testing_support
