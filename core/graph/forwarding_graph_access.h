#pragma once

// ForwardingGraphAccess<Handle, Base>: the reading operations of GraphAccess
// (1 to 24, 38 to 40, 45, 48, 49, visit_adjacency, visit_node_properties and
// node_count_by_label) for a handle that
// answers them through an inner reader under some protection. Every handle other than the store
// itself derives from it: a read transaction (inner reader: the store as of
// its snapshot; protection: its reader slot), the unregistered view (the
// live store; the shared slot), a write transaction (the live store; none,
// it is the writer), and any later read-only view, such as the one the
// executor gives its parallel workers.
//
// Plugging a handle in (the parallel workers' view is the model):
//
//   class MorselView final
//       : public graph::ForwardingGraphAccess<MorselView, graph::ReadOnlyGraphAccess> {
//    public:
//     explicit MorselView(const GraphAccess& shared) : shared_(shared) {}
//     const GraphAccess* as_sync_graph() const override { return this; }
//
//    private:
//     friend ForwardingGraphAccess;
//     // The inner handle guards itself and decides its records.
//     static constexpr bool kOwnedRecords = false;
//     template <typename F>
//     decltype(auto) read(F&& fn) const { return fn(shared_); }
//     const GraphAccess& shared_;
//   };
//
// What the handle provides (private, with the base as a friend):
// - read(fn): enters its protection, calls fn(reader) once, leaves the
//   protection on every path and returns what fn returned. `reader` is any
//   object with the reading operations under their GraphAccess names and
//   signatures (a GraphStore, another GraphAccess, an adapter); the base
//   calls exactly one of them per fn, and nothing else of the handle.
// - kOwnedRecords: whether get_node and get_edge copy borrowed records
//   before read() returns (a handle whose protection ends with the call).
// - as_sync_graph(), and with Base = GraphAccess every changing operation.
//   Base = ReadOnlyGraphAccess brings the refusals.
//
// read() must not be entered again from inside fn: a reader slot entered
// twice by one thread deadlocks against a waiting writer. The base never
// does: visit_adjacency's visitor carries the same rule for the caller, and
// for_each_neighbor collects the neighbours inside read() and calls the
// caller's callback after it, so that callback may use the handle again.
//
// Results are what the reader gives, so the ordering, missing-id and
// unknown-name rules of GraphAccess hold as far as the reader keeps them;
// one contract test suite runs against every handle.
//
// The member definitions are in forwarding_graph_access_impl.h: include it
// in the one source file that defines read() and instantiate the base there
// (`template class graph::ForwardingGraphAccess<MyHandle, ...>;`), with an
// `extern template` declaration after the handle's class in its header. A
// header-only handle includes the definitions instead.
//
// Threads: those of the handle; the base holds no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/graph/read_only_graph_access.h"

namespace core::graph {

template <typename Handle, typename Base>
class ForwardingGraphAccess : public Base {
 public:
  [[nodiscard]] StorageResult<NodeRecordRef> get_node(NodeId id) const override;
  [[nodiscard]] StorageResult<EdgeRecordRef> get_edge(EdgeId id) const override;
  [[nodiscard]] bool node_has_label(NodeId id, uint32_t label) const override;
  [[nodiscard]] uint64_t node_count() const override;
  [[nodiscard]] uint64_t edge_count() const override;
  [[nodiscard]] std::vector<NodeId> all_node_ids() const override;
  [[nodiscard]] std::vector<EdgeId> all_edge_ids() const override;
  [[nodiscard]] std::vector<NodeId> nodes_by_label(std::string_view label) const override;
  [[nodiscard]] uint64_t node_count_by_label(std::string_view label) const override;
  [[nodiscard]] uint64_t edge_count_by_type(std::string_view type) const override;
  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids_by_type_name(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<EdgeId>> edge_ids_by_type_name(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property(
      NodeId id, std::string_view key) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property_by_key_id(
      NodeId id, uint32_t key) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> edge_property(
      EdgeId id, std::string_view key) const override;
  void node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                             std::span<std::optional<PropertyValue>> out) const override;
  void node_text_matches(std::span<const NodeId> ids, uint32_t key, std::string_view text,
                         std::span<GraphAccess::TextMatch> out) const override;
  void visit_node_properties(std::span<const NodeId> ids,
                             GraphAccess::PropertiesVisitor visit) const override;
  void node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                 std::span<int64_t> values, std::span<uint8_t> present) const override;
  [[nodiscard]] StorageResult<std::vector<AdjacentEdge>> adjacent_edges(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids(NodeId id, Direction dir,
                                                                EdgeTypeFilter filter) const override;
  [[nodiscard]] StorageResult<std::vector<std::pair<EdgeId, NodeId>>> edge_neighbor_pairs(
      NodeId id, Direction dir, EdgeTypeFilter filter) const override;
  [[nodiscard]] StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other, Direction dir,
                                                                 EdgeTypeFilter filter) const override;
  // fn runs after read() returned, on neighbours collected inside it: it
  // may use the handle again, and a writing handle may change the graph.
  [[nodiscard]] StorageResult<void> for_each_neighbor(NodeId id, Direction dir, EdgeTypeFilter filter,
                                                      util::FunctionRef<void(NodeId)> fn) const override;
  void expand_batch(std::span<const NodeId> ids, Direction dir, EdgeTypeFilter filter,
                    IdSet<NodeId>& out) const override;
  [[nodiscard]] StorageResult<uint64_t> degree(NodeId id, Direction dir) const override;
  // The visitor runs inside read(), as the operation's contract says.
  void visit_adjacency(std::span<const NodeId> ids, Direction dir,
                       GraphAccess::AdjacencyVisitor visit) const override;
  [[nodiscard]] const Interner& interner() const override;
  [[nodiscard]] std::shared_ptr<const GraphStats> statistics() const override;
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label,
                                                                     std::string_view key,
                                                                     const IndexKey& value) const override;
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_range(std::string_view label,
                                                                    std::string_view key,
                                                                    const RangeBound& lower,
                                                                    const RangeBound& upper) const override;
  [[nodiscard]] std::shared_ptr<const NodeIndexDefs> node_indexes() const override;
  [[nodiscard]] std::shared_ptr<const ConstraintSet> constraints() const override;
  [[nodiscard]] std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type,
                                                                     std::string_view key,
                                                                     const IndexKey& value) const override;
  [[nodiscard]] std::shared_ptr<const EdgeIndexDefs> edge_indexes() const override;

 protected:
  ForwardingGraphAccess() = default;

 private:
  [[nodiscard]] const Handle& handle() const { return static_cast<const Handle&>(*this); }
};

}  // namespace core::graph
