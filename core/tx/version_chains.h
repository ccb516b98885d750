#pragma once

// Version chains: how read transactions keep seeing their snapshot while a
// writer changes the one live graph in place.
//
// Every change that a reader could observe leaves a VersionEntry describing
// the state *before* the change. The entries of one node or relationship form
// a chain, newest first. Each entry points to the CommitCell of the write
// transaction that made it: all ones while that transaction is open, its
// commit stamp afterwards. A reader with snapshot s undoes every entry whose
// cell is greater than s: the changes of open transactions and those
// committed after s. One store into the cell at commit makes all of a
// transaction's entries take effect at once.
//
// Entries live in the VersionArena of their transaction (chunks of 256 that
// never move, so chains point straight at entries). A transaction's arena
// and cell form one VersionBatch, which the chains adopt at commit and which
// is released once pruning has unlinked all of its entries.
//
// Threads: chains are linked, unlinked and pruned only inside an exclusive
// section of the reader guard; readers walk them inside their guard. The
// cell's stamp is the one field that is also read outside: it is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/graph/compact_props.h"
#include "core/graph/id_hash.h"
#include "core/graph/records.h"
#include "core/ids.h"

namespace core::tx {

// The stamp of a transaction that has not committed: greater than every
// snapshot, so every reader undoes its changes.
inline constexpr uint64_t kOpenStamp = UINT64_MAX;

struct CommitCell {
  std::atomic<uint64_t> stamp{kOpenStamp};
  // Entries of the batch that are still linked into a chain (changed only
  // inside exclusive sections).
  uint64_t linked = 0;
};

// The eight kinds of change, each with what an older reader needs to undo it.
namespace version {

// The whole property list before the change (so every key that the change
// added, removed or altered, in its old order).
struct NodePropertyChanged {
  graph::CompactProps old;
};
struct LabelAdded {
  uint32_t label = 0;
};
struct LabelRemoved {
  uint32_t label = 0;
  // Its index in the node's label list before the removal: the undo puts it
  // back there, so that readers see the labels in their order.
  uint32_t position = 0;
};
struct NodeDeleted {
  graph::LabelIds labels;
  graph::CompactProps props;
};
struct NodeCreated {};
struct EdgePropertyChanged {
  graph::CompactProps old;
};
struct EdgeDeleted {
  uint32_t edge_type = 0;
  NodeId source;
  NodeId target;
  graph::CompactProps props;
};
struct EdgeCreated {};

}  // namespace version

// Alternatives in kind order (0 to 7).
using VersionChange =
    std::variant<version::NodePropertyChanged, version::LabelAdded, version::LabelRemoved, version::NodeDeleted,
                 version::NodeCreated, version::EdgePropertyChanged, version::EdgeDeleted, version::EdgeCreated>;

struct VersionEntry {
  VersionChange change;
  CommitCell* commit = nullptr;
  // The next older entry of the same id.
  VersionEntry* next = nullptr;

  // Whether a reader at `snapshot` must undo this change.
  [[nodiscard]] bool applies_to(uint64_t snapshot) const {
    return commit->stamp.load(std::memory_order_acquire) > snapshot;
  }
  // Whether no reader at or after `horizon` needs it.
  [[nodiscard]] bool prunable_at(uint64_t horizon) const {
    return commit->stamp.load(std::memory_order_acquire) <= horizon;
  }
};

// Storage of one transaction's entries: chunks of exactly kChunk entries,
// never grown, so an entry never moves once written.
class VersionArena {
 public:
  static constexpr size_t kChunk = 256;

  VersionArena() = default;
  VersionArena(const VersionArena&) = delete;
  VersionArena& operator=(const VersionArena&) = delete;

  VersionEntry* push(VersionEntry entry);
  [[nodiscard]] size_t size() const { return size_; }

 private:
  std::vector<std::unique_ptr<std::vector<VersionEntry>>> chunks_;
  size_t size_ = 0;
};

// One write transaction's versions: its cell and its arena.
struct VersionBatch {
  CommitCell cell;
  VersionArena arena;
};

class VersionChains {
 public:
  VersionChains() = default;
  ~VersionChains();
  VersionChains(const VersionChains&) = delete;
  VersionChains& operator=(const VersionChains&) = delete;

  // Whether no id has a chain (readers then answer from the store alone).
  [[nodiscard]] bool empty() const { return node_versions_.empty() && edge_versions_.empty(); }
  [[nodiscard]] bool nodes_empty() const { return node_versions_.empty(); }
  [[nodiscard]] bool edges_empty() const { return edge_versions_.empty(); }

  // The newest entry of the id's chain, or null.
  [[nodiscard]] const VersionEntry* node_chain(NodeId id) const;
  [[nodiscard]] const VersionEntry* edge_chain(EdgeId id) const;
  [[nodiscard]] const graph::IdMap<NodeId, VersionEntry*>& node_versions() const { return node_versions_; }
  [[nodiscard]] const graph::IdMap<EdgeId, VersionEntry*>& edge_versions() const { return edge_versions_; }

  // The relationships of a node that were deleted while versions were kept
  // and whose chains still hold the deletion (candidates only: a reader
  // checks each one against its snapshot).
  [[nodiscard]] std::span<const EdgeId> deleted_edges_of(NodeId node) const;

  // Makes the change the newest entry of the id's chain, stored in the
  // batch and stamped by its cell.
  void link_node(NodeId id, VersionBatch& batch, VersionChange change);
  void link_edge(EdgeId id, VersionBatch& batch, VersionChange change);

  // Removes the entries stamped by `cell` from the chains of the given ids;
  // they are the newest of each chain (the open transaction made them).
  void unlink_open(std::span<const NodeId> nodes, std::span<const EdgeId> edges, CommitCell& cell);

  // Cuts every chain before its first entry that no reader at or after
  // `horizon` needs (stamps fall along a chain, so everything below it is
  // older still), dropping chains that become empty. Returns the number of
  // entries unlinked.
  uint64_t prune(uint64_t horizon);
  // Drops every chain: no reader needs any entry.
  void clear();

  // Takes over a committed transaction's batch.
  void adopt(std::unique_ptr<VersionBatch> batch);
  // Hands out the adopted batches none of whose entries is linked any more,
  // for release outside the exclusive section.
  [[nodiscard]] std::vector<std::unique_ptr<VersionBatch>> take_unlinked();

  // Linked entries, over all chains.
  [[nodiscard]] uint64_t entry_count() const { return entries_; }
  [[nodiscard]] size_t batch_count() const { return batches_.size(); }

 private:
  void unlinked(VersionEntry& e, EdgeId edge);
  void add_deleted_edge(NodeId node, EdgeId edge);
  void remove_deleted_edge(NodeId node, EdgeId edge);
  template <typename Id>
  uint64_t prune_map(graph::IdMap<Id, VersionEntry*>& map, uint64_t horizon);

  graph::IdMap<NodeId, VersionEntry*> node_versions_;
  graph::IdMap<EdgeId, VersionEntry*> edge_versions_;
  graph::IdMap<NodeId, boost::container::small_vector<EdgeId, 2>> deleted_edges_;
  std::vector<std::unique_ptr<VersionBatch>> batches_;
  uint64_t entries_ = 0;
};

}  // namespace core::tx
