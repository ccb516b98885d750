#pragma once

// TxManager: who may touch one database's graph, and when. Every open
// database has exactly one, shared (std::shared_ptr) by the registry, the
// sessions and the persistence code; it owns the database's GraphStore.
//
// - Read transactions (ReadTx, at most kMaxReaders open at once) see the
//   graph exactly as it was committed when they began, however long they
//   stay open, while the writer changes the live store in place: the writer
//   leaves version entries through which readers undo later changes.
// - One write transaction (WriteTx) at a time changes the store; it holds
//   the writer lock from begin_write until it commits or is dropped (which
//   rolls it back).
// - The unregistered view (UnregisteredReadView) reads the live store for the
//   planner without taking a reader slot.
// - An explicit transaction (ExplicitTx, explicit_tx.h) is a read
//   transaction that turns into the write transaction on its first change.
// - Whole-graph operations: snapshot_graph (a consistent copy, for a save),
//   replace_graph (installs such a copy, refusing when something was
//   committed since it was taken) and collect_versions (frees versions that
//   no reader needs any more).
//
// Lifetime: the manager must outlive every transaction and view it handed
// out; destroying it while one is open is a programming error (it aborts).
//
// Threads: every operation may be called from any thread at any time.
// Readers never block one another and never wait for a write transaction,
// only for the short exclusive sections in which its changes are applied.
// Lock order: the writer lock, then the exclusive section.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/graph/store.h"
#include "core/storage_error.h"
#include "core/sync/fair_mutex.h"
#include "core/sync/reader_guard.h"
#include "core/tx/hybrid_clock.h"
#include "core/tx/read_tx.h"
#include "core/tx/unregistered_read_view.h"
#include "core/tx/versioned_graph.h"
#include "core/tx/write_tx.h"
#include "core/util/function_ref.h"

namespace core::tx {

struct WriteState;

// A copy of the whole graph and the version of the graph it was taken from.
struct GraphSnapshot {
  graph::GraphStore graph;
  // The manager's graph_version() when the copy was taken.
  uint64_t version = 0;
};

// Figures of the version chains, for tests and monitoring.
struct VersionFigures {
  uint64_t node_chains = 0;
  uint64_t edge_chains = 0;
  uint64_t entries = 0;
  // Transactions whose entries are still linked.
  uint64_t batches = 0;
  // Bytes reserved for the entries and the transactions' commit cells.
  uint64_t bytes = 0;
  // Earlier generations still kept for read transactions.
  uint64_t retired_graphs = 0;
};

class alignas(64) TxManager {
 public:
  static constexpr size_t kMaxReaders = sync::ReaderGuard::kReaderSlots;

  // Takes the store. No memory limit until set_memory_limit.
  explicit TxManager(graph::GraphStore store);
  ~TxManager();
  TxManager(const TxManager&) = delete;
  TxManager& operator=(const TxManager&) = delete;

  // The byte limit that growing write operations check (none: unchecked).
  // Write transactions copy it when they begin.
  void set_memory_limit(std::optional<uint64_t> limit);
  [[nodiscard]] std::optional<uint64_t> memory_limit() const;

  // A read transaction on the last committed state. TooManyReaders (64) when
  // every slot is taken; never blocks on the writer lock.
  [[nodiscard]] StorageResult<ReadTx> begin_read();
  // begin_read, waiting up to `wait` for a slot to be released while every
  // one is taken (TooManyReaders after that).
  [[nodiscard]] StorageResult<ReadTx> begin_read_within(std::chrono::nanoseconds wait);
  // The write transaction; waits while another one (or a whole-graph
  // operation) holds the writer lock. Never fails.
  [[nodiscard]] WriteTx begin_write();
  // begin_write, waiting at most `wait` for the writer lock: WriteConflict
  // ("... longer than {} ms") when it stays taken, so that a client's
  // writer waits a bounded time behind another's open transaction.
  [[nodiscard]] StorageResult<WriteTx> begin_write_within(std::chrono::nanoseconds wait);
  // The write transaction of a reader that is to change what it read: as
  // begin_write_within, then WriteConflict, without beginning, when
  // anything changed the graph after `snapshot` began (a commit that
  // changed something, or a replacement). On success the live store equals
  // the reader's snapshot until the transaction's own changes.
  [[nodiscard]] StorageResult<WriteTx> begin_write_after(const ReadTx& snapshot,
                                                         std::chrono::nanoseconds wait);
  // A view of the live store for planning: no slot, no snapshot.
  [[nodiscard]] UnregisteredReadView unregistered_view();

  // The next stamp of the manager's clock.
  HybridTimestamp tick() { return clock_.tick(); }
  // The packed stamp of the last commit or replacement; 0 before the first.
  // Read without a lock (plan caches compare it).
  [[nodiscard]] uint64_t last_commit() const { return last_commit_.load(std::memory_order_acquire); }
  // Counts the commits that changed the graph and the replacements: a copy
  // taken at one version may replace the graph only at the same version.
  [[nodiscard]] uint64_t graph_version() const { return graph_version_.load(std::memory_order_acquire); }
  // The store's memory estimate as the last commit or replacement left it
  // (a write in progress is not counted). Read without a lock or a slot, so
  // monitoring never waits for the writer.
  [[nodiscard]] uint64_t committed_memory_estimate() const {
    return committed_memory_.load(std::memory_order_relaxed);
  }

  // An independent deep copy of the committed graph (no versions), with the
  // version it was taken at. Waits for an open write transaction to end;
  // readers go on meanwhile.
  [[nodiscard]] GraphSnapshot snapshot_graph();
  // snapshot_graph for a save of the whole file. The live store's change
  // sets, which only a record-by-record checkpoint reads, are emptied in the
  // same step: the saved copy holds every change, and a store that is only
  // ever saved whole would otherwise collect them without end.
  [[nodiscard]] GraphSnapshot snapshot_graph_for_save();
  // Installs a copy taken by snapshot_graph (and changed since) in place of
  // the graph, returning the stamp of the replacement, which becomes
  // last_commit. WriteConflict, changing nothing, when anything changed the
  // graph after the copy was taken. Read transactions that are open keep
  // reading the graph they began on.
  [[nodiscard]] StorageResult<HybridTimestamp> replace_graph(GraphSnapshot changed);
  // Frees the version entries that no open or future read transaction needs
  // and the earlier generations that no reader reads any more.
  void collect_versions();

  // Runs fn on the live store while holding the writer lock, so that no
  // write transaction changes it meanwhile (readers go on). For inspection:
  // figures, consistency checks, tests. fn must not begin a transaction.
  void inspect_store(util::FunctionRef<void(const graph::GraphStore&)> fn);

  // Open read transactions (a racy count).
  [[nodiscard]] size_t active_readers() const;
  // May be called while a write transaction is open.
  [[nodiscard]] VersionFigures version_figures();

 private:
  friend class ReadTx;
  friend class WriteTx;
  friend class UnregisteredReadView;

  struct Retired {
    std::shared_ptr<VersionedGraph> graph;
    // Readers whose snapshot is below this stamp may still read it.
    uint64_t replaced_at = 0;
  };

  // Slot words: 0 free; kClaiming while begin_read sets up; else the packed
  // snapshot (always above kClaiming).
  static constexpr uint64_t kClaiming = 1;

  [[nodiscard]] size_t claim_slot();
  void release_read(size_t slot);
  // Takes the writer lock within `wait`; WriteConflict after it.
  [[nodiscard]] StorageResult<void> lock_writer_within(std::chrono::nanoseconds wait);
  // begin_write once the writer lock is held.
  [[nodiscard]] WriteTx begin_write_locked();
  // The smallest snapshot of an open read transaction, or the last commit
  // when there is none: no reader present or future undoes a change stamped
  // at or below it. Only inside an exclusive section.
  [[nodiscard]] uint64_t horizon() const;
  // Whether any slot holds a snapshot (not counting slots being claimed).
  [[nodiscard]] bool has_snapshots() const;
  // Whether any slot is claimed at all.
  [[nodiscard]] bool has_readers() const;
  // Records versions of an open write transaction that kept none so far,
  // because a reader arrived. Runs inside an exclusive section.
  void start_versioning(WriteState& w);
  // Prunes the current generation's chains below the horizon (inside an
  // exclusive section) and hands out what may be released.
  struct Garbage {
    VersionChains::Released chunks;
    std::vector<std::shared_ptr<VersionedGraph>> graphs;
  };
  [[nodiscard]] Garbage prune_locked();
  void write_ended(WriteState& w, std::optional<HybridTimestamp> commit);

  sync::ReaderGuard guard_;
  HybridClock clock_;
  // The snapshot a read transaction beginning now receives: the stamp of the
  // last commit or replacement, or of the manager's creation.
  alignas(64) std::atomic<uint64_t> visible_;
  std::atomic<uint64_t> last_commit_{0};
  std::atomic<uint64_t> graph_version_{0};
  std::atomic<uint64_t> committed_memory_{0};
  std::atomic<uint64_t> memory_limit_;
  sync::FairMutex writer_mutex_;
  // begin_read_within sleeps on slot_releases_ while it finds every slot
  // taken; release_read bumps it and wakes them when slot_waiters_ says
  // someone sleeps.
  alignas(64) std::atomic<uint32_t> slot_releases_{0};
  std::atomic<uint32_t> slot_waiters_{0};
  // Changed only inside exclusive sections while holding the writer lock;
  // read inside a reader guard or by the writer lock's holder.
  std::shared_ptr<VersionedGraph> current_;
  std::atomic<WriteState*> open_write_{nullptr};
  // Under the writer lock.
  std::vector<Retired> retired_;
  // Relationships made by batches in transactions committed since the
  // adjacency was last packed tightly. Under the writer lock.
  uint64_t batch_edges_since_pack_ = 0;
};

}  // namespace core::tx
