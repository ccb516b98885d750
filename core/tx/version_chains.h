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
// Every entry also sits in one log, in the order it was linked: the entries
// of committed transactions in commit order, then those of the open one. So
// stamps never fall along the log: the entries a reader undoes are its tail
// (the reader finds the changes after its snapshot there, at a cost in
// proportion to them), and those no reader needs any more are its head
// (pruning pops them, unlinking each from the end of its chain). The log
// keeps its entries in chunks of 256 that never move (chains point straight
// at entries) and that all transactions share, so a transaction takes the
// room of its entries and no more.
//
// Threads: chains and the log change only inside an exclusive section of the
// reader guard; readers walk them inside their guard. The cell's stamp is the
// one field that is also read outside: it is atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/graph/adjacency.h"
#include "core/graph/compact_props.h"
#include "core/graph/id_hash.h"
#include "core/graph/records.h"
#include "core/ids.h"
#include "core/util/function_ref.h"

namespace core::tx {

// The stamp of a transaction that has not committed: greater than every
// snapshot, so every reader undoes its changes.
inline constexpr uint64_t kOpenStamp = UINT64_MAX;

struct CommitCell {
  std::atomic<uint64_t> stamp{kOpenStamp};
  // Entries of the transaction that are still linked into a chain (changed
  // only inside exclusive sections).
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
  // Where it stood in its two lists at its deletion: a reader puts it back
  // there, so that it sees each list in its order.
  graph::AdjacencyPlaces places;
};
struct EdgeCreated {};

}  // namespace version

// Alternatives in kind order (0 to 7): the node kinds first.
using VersionChange = std::variant<version::NodePropertyChanged, version::LabelAdded, version::LabelRemoved,
                                   version::NodeDeleted, version::NodeCreated, version::EdgePropertyChanged,
                                   version::EdgeDeleted, version::EdgeCreated>;

struct VersionEntry {
  VersionChange change;
  CommitCell* commit = nullptr;
  // The next older and the next newer entry of the same id (none past the
  // chain's ends).
  VersionEntry* next = nullptr;
  VersionEntry* newer = nullptr;
  // The node or relationship whose chain holds the entry.
  uint64_t id = 0;

  // Whether the chain is a node's (else a relationship's).
  [[nodiscard]] bool of_node() const { return change.index() < 5; }
  // Whether a reader at `snapshot` must undo this change.
  [[nodiscard]] bool applies_to(uint64_t snapshot) const {
    return commit->stamp.load(std::memory_order_acquire) > snapshot;
  }
  // Whether no reader at or after `horizon` needs it.
  [[nodiscard]] bool prunable_at(uint64_t horizon) const {
    return commit->stamp.load(std::memory_order_acquire) <= horizon;
  }
};

class VersionChains {
 public:
  // Entries per chunk of the log.
  static constexpr size_t kChunk = 256;
  // Chunks of the log that no chain reaches any more, for release outside
  // the exclusive section (their entries' buffers go with them).
  using Released = std::vector<std::vector<VersionEntry>>;

  VersionChains() = default;
  ~VersionChains();
  VersionChains(const VersionChains&) = delete;
  VersionChains& operator=(const VersionChains&) = delete;

  // --- Reading (inside a reader guard or an exclusive section)

  // Whether a reader at `snapshot` has node (relationship) changes to undo:
  // without any it reads that family from the store as it is. O(1).
  [[nodiscard]] bool nodes_changed_after(uint64_t snapshot) const {
    return open_node_entries_ != 0 || node_stamp_ > snapshot;
  }
  [[nodiscard]] bool edges_changed_after(uint64_t snapshot) const {
    return open_edge_entries_ != 0 || edge_stamp_ > snapshot;
  }
  // Calls fn on every linked entry that a reader at `snapshot` undoes,
  // newest first: the log's tail down to the first entry at or below the
  // snapshot.
  void for_each_after(uint64_t snapshot, util::FunctionRef<void(const VersionEntry&)> fn) const;

  // The newest entry of the id's chain, or null.
  [[nodiscard]] const VersionEntry* node_chain(NodeId id) const;
  [[nodiscard]] const VersionEntry* edge_chain(EdgeId id) const;
  // The relationships of a node that were deleted while versions were kept
  // and whose chains still hold the deletion (candidates only: a reader
  // checks each one against its snapshot).
  [[nodiscard]] std::span<const EdgeId> deleted_edges_of(NodeId node) const;

  // --- Changing (inside an exclusive section)

  // Opens the cell of the write transaction that keeps versions from now
  // on; at most one is open. The entries linked until commit_open or
  // rollback_open are stamped by it.
  void open();
  [[nodiscard]] bool is_open() const { return open_ != nullptr; }
  // Makes the change the newest entry of the id's chain, stamped by the open
  // cell.
  void link_node(NodeId id, VersionChange change);
  void link_edge(EdgeId id, VersionChange change);
  // Stamps the open cell: every entry it holds takes effect at once.
  void commit_open(uint64_t stamp);
  // Unlinks the open cell's entries (the newest of their chains) and drops
  // the cell.
  void rollback_open();

  // Unlinks the entries that no reader at or after `horizon` needs: the
  // log's head up to the first entry stamped above it. Returns how many.
  uint64_t prune(uint64_t horizon);
  // Hands out the chunks that pruning emptied.
  [[nodiscard]] Released take_released() { return std::exchange(released_, {}); }

  // --- Figures

  [[nodiscard]] size_t node_chain_count() const { return node_versions_.size(); }
  [[nodiscard]] size_t edge_chain_count() const { return edge_versions_.size(); }
  // Linked entries, over all chains.
  [[nodiscard]] uint64_t entry_count() const { return entries_; }
  // Cells that stamp linked entries (and the open one).
  [[nodiscard]] size_t cell_count() const { return cells_.size(); }
  // Bytes reserved by the log's chunks and the cells (not counting the
  // entries' own buffers, such as old property lists).
  [[nodiscard]] uint64_t storage_bytes() const;

 private:
  VersionEntry& push(VersionEntry entry);
  // Takes the entry out of its chain, with the bookkeeping.
  void unlink(VersionEntry& e);
  void unlinked(VersionEntry& e);
  void add_deleted_edge(NodeId node, EdgeId edge);
  // Removes the deletions that `unlinked` noted from the per-node lists, one
  // pass over each list.
  void drop_deleted_edges();
  // Drops the back chunk once it holds no linked entry.
  void drop_empty_back();

  graph::IdMap<NodeId, VersionEntry*> node_versions_;
  graph::IdMap<EdgeId, VersionEntry*> edge_versions_;
  graph::IdMap<NodeId, boost::container::small_vector<EdgeId, 2>> deleted_edges_;
  // (node, relationship) pairs to drop from deleted_edges_.
  std::vector<std::pair<NodeId, EdgeId>> gone_deletions_;
  // The log: chunks of kChunk entries, each reserved once. Entries of the
  // first chunk before `head_` are unlinked already.
  std::deque<std::vector<VersionEntry>> chunks_;
  size_t head_ = 0;
  Released released_;
  // The cells of the transactions with linked entries, in commit order, and
  // the open one last.
  std::deque<CommitCell> cells_;
  CommitCell* open_ = nullptr;
  uint64_t open_node_entries_ = 0;
  uint64_t open_edge_entries_ = 0;
  // The stamp of the last commit that linked node (relationship) entries.
  uint64_t node_stamp_ = 0;
  uint64_t edge_stamp_ = 0;
  uint64_t entries_ = 0;
};

}  // namespace core::tx
