#pragma once

// SnapshotReader: the reads of a read transaction, answered from the live
// store as of a snapshot. Every version entry stamped above the snapshot
// (committed later, or by a transaction still open) is undone for the ids
// read; ids without such an entry are read from the store as they are. A
// read costs in proportion to the changes after the snapshot, not to all the
// versions kept: with no change of a family after it, that family's reads are
// the store's own, and scans and counts find the ids to undo in the tail of
// the versions' log.
//
// As of the snapshot, scans include what was deleted since (deleted ids keep
// a chain until no reader needs it) and leave out what was created since;
// adjacency reads list the relationships deleted since where they stood at
// the snapshot; index reads list the ids whose label and value matched at the
// snapshot.
//
// Threads: used inside the reader guard only; it borrows the store and the
// chains for its lifetime.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/graph/store.h"
#include "core/tx/version_chains.h"

namespace core::tx {

class SnapshotReader {
 public:
  SnapshotReader(const graph::GraphStore& store, const VersionChains& chains, uint64_t snapshot)
      : store_(store),
        chains_(chains),
        snapshot_(snapshot),
        nodes_plain_(!chains.nodes_changed_after(snapshot)),
        edges_plain_(!chains.edges_changed_after(snapshot)) {}

  [[nodiscard]] const graph::GraphStore& store() const { return store_; }
  // Whether nothing changed after the snapshot (older versions kept for
  // other readers do not count): every read is then the store's own.
  [[nodiscard]] bool plain() const { return nodes_plain_ && edges_plain_; }

  // Whether the id existed at the snapshot.
  [[nodiscard]] bool node_visible(NodeId id) const;
  [[nodiscard]] bool edge_visible(EdgeId id) const;
  // The record as of the snapshot; none when the id did not exist then.
  [[nodiscard]] std::optional<graph::NodeRecord> node_as_of(NodeId id) const;
  [[nodiscard]] std::optional<graph::EdgeRecord> edge_as_of(EdgeId id) const;

  [[nodiscard]] StorageResult<graph::NodeRecordRef> get_node(NodeId id) const;
  [[nodiscard]] StorageResult<graph::EdgeRecordRef> get_edge(EdgeId id) const;
  [[nodiscard]] bool node_has_label(NodeId id, uint32_t label) const;
  [[nodiscard]] uint64_t node_count() const;
  [[nodiscard]] uint64_t edge_count() const;
  [[nodiscard]] std::vector<NodeId> all_node_ids() const;
  [[nodiscard]] std::vector<EdgeId> all_edge_ids() const;
  [[nodiscard]] std::vector<NodeId> nodes_by_label(std::string_view label) const;
  [[nodiscard]] uint64_t node_count_by_label(std::string_view label) const;
  [[nodiscard]] uint64_t edge_count_by_type(std::string_view type) const;

  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property_by_key_id(NodeId id,
                                                                                    uint32_t key) const;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property(NodeId id,
                                                                          std::string_view key) const;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> edge_property(EdgeId id,
                                                                          std::string_view key) const;
  void node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                             std::span<std::optional<PropertyValue>> out) const;
  void node_text_matches(std::span<const NodeId> ids, uint32_t key, std::string_view text,
                         std::span<graph::GraphAccess::TextMatch> out) const;
  void visit_node_properties(std::span<const NodeId> ids, graph::GraphAccess::PropertiesVisitor visit) const;
  void node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                 std::span<int64_t> values, std::span<uint8_t> present) const;

  // One adjacency entry of a node as of the snapshot.
  struct Entry {
    graph::AdjacencyEntry entry;
    bool outgoing = true;
  };
  // The node's entries that pass `pass(type)`, outgoing first; NodeNotFound
  // when the node did not exist at the snapshot.
  [[nodiscard]] StorageResult<std::vector<Entry>> entries(NodeId id, graph::Direction dir,
                                                          util::FunctionRef<bool(uint32_t)> pass) const;
  // The same with an optional type name (an unknown name passes nothing).
  [[nodiscard]] StorageResult<std::vector<Entry>> entries_by_type_name(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const;
  void expand_batch(std::span<const NodeId> ids, graph::Direction dir, graph::EdgeTypeFilter filter,
                    graph::IdSet<NodeId>& out) const;

  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label,
                                                                     std::string_view key,
                                                                     const graph::IndexKey& value) const;
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_range(std::string_view label,
                                                                    std::string_view key,
                                                                    const graph::RangeBound& lower,
                                                                    const graph::RangeBound& upper) const;
  [[nodiscard]] std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type,
                                                                     std::string_view key,
                                                                     const graph::IndexKey& value) const;

 private:
  [[nodiscard]] bool edge_present(EdgeId id) const;
  // Whether a change after the snapshot touched the id (its chain's newest
  // entry is stamped above the snapshot): else the store holds it as it was.
  [[nodiscard]] bool node_changed(NodeId id) const;
  [[nodiscard]] bool edge_changed(EdgeId id) const;
  // The ids of a family that changes after the snapshot touched, from the
  // versions' log: as many as those changes, whatever else the chains hold.
  [[nodiscard]] graph::IdSet<NodeId> changed_nodes() const;
  [[nodiscard]] graph::IdSet<EdgeId> changed_edges() const;
  // The indexable key of `key` on the record as of the snapshot.
  [[nodiscard]] std::optional<graph::IndexKey> node_key_as_of(NodeId id, uint32_t label, uint32_t key) const;

  const graph::GraphStore& store_;
  const VersionChains& chains_;
  uint64_t snapshot_;
  // Whether no change of the family is stamped above the snapshot: its
  // reads are then the store's own.
  bool nodes_plain_;
  bool edges_plain_;
};

}  // namespace core::tx
