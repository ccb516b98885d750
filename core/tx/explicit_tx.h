#pragma once

// ExplicitTx: a transaction that a client opens, uses over several requests
// and ends (BEGIN ... COMMIT or ROLLBACK). Beginning one copies nothing: it
// takes one reader slot, whatever the size of the graph, and the
// transaction costs memory in proportion to its own changes.
//
// - It begins as a read transaction: reads answer from the snapshot taken
//   at begin.
// - Its first change takes the database's writer lock, waiting at most the
//   transaction's wait (then WriteConflict "... longer than {} ms": the
//   client may retry). If anything changed the graph after the snapshot,
//   that change fails with WriteConflict instead, and so does every later
//   change and the commit: writing on top of commits it never saw would
//   lose their updates. Otherwise the live store is exactly the snapshot,
//   and from then on reads and changes go through the write transaction:
//   the snapshot plus the transaction's own changes. The writer lock stays
//   held until the transaction ends, so other writers wait (each bounded by
//   its own wait) while readers never do.
// - commit() publishes every change at once. Ending it any other way
//   (rollback(), destruction: a reset, a timeout, a dropped connection)
//   undoes every change; the store is then as before the transaction.
//
// Errors of the changing operations: those of WriteTx, the two
// WriteConflicts above, TransactionFinished once the transaction ended.
// analyze_statistics cannot report a failed first change: commit() does.
//
// Threads: one thread at a time, but any thread, and it may move between
// calls: a transaction spanning requests resumes on whichever thread serves
// the next one. Nothing of it is tied to a thread (the writer lock may be
// released by another thread than the one that took it). While nothing has
// been changed, as_sync_graph gives the read transaction, which parallel
// workers may share; after the first change it gives none. A handle it gave
// stays valid until the transaction ends.
//
// Lifetime: holds the manager by shared reference. Reading after the end is
// a programming error.

#include <chrono>
#include <memory>
#include <optional>

#include "core/graph/forwarding_graph_access.h"
#include "core/storage_error.h"
#include "core/tx/hybrid_clock.h"
#include "core/tx/read_tx.h"
#include "core/tx/write_tx.h"

namespace core::tx {

class TxManager;

class ExplicitTx final : public graph::ForwardingGraphAccess<ExplicitTx, graph::GraphAccess> {
 public:
  using Forwarding = graph::ForwardingGraphAccess<ExplicitTx, graph::GraphAccess>;

  // Takes a snapshot of `manager`'s graph. `wait` bounds both the wait for
  // a reader slot while all are taken (TooManyReaders after it) and, later,
  // the wait for the writer lock.
  [[nodiscard]] static StorageResult<std::unique_ptr<ExplicitTx>> begin(std::shared_ptr<TxManager> manager,
                                                                        std::chrono::nanoseconds wait);
  // A transaction whose first statement writes: takes the writer lock
  // first (waiting at most `wait`, then WriteConflict as a change would),
  // then its snapshot, which nothing can have outdated, so that it never
  // conflicts however busy the other writers are.
  [[nodiscard]] static StorageResult<std::unique_ptr<ExplicitTx>> begin_writing(
      std::shared_ptr<TxManager> manager, std::chrono::nanoseconds wait);

  ~ExplicitTx() override;
  ExplicitTx(const ExplicitTx&) = delete;
  ExplicitTx& operator=(const ExplicitTx&) = delete;

  // Ends the transaction, publishing its changes. The commit's stamp; when
  // it changed nothing, the stamp of its snapshot (the last commit it saw),
  // and nothing is published. After a failed first change, that change's
  // WriteConflict again, and the store is as before. TransactionFinished
  // when the transaction already ended.
  [[nodiscard]] StorageResult<HybridTimestamp> commit();
  // Ends the transaction, undoing its changes; nothing when it already
  // ended.
  void rollback();

  [[nodiscard]] bool finished() const { return !read_.has_value(); }
  // Whether the transaction holds the writer lock (it changed something).
  [[nodiscard]] bool writing() const { return write_.has_value(); }
  [[nodiscard]] HybridTimestamp snapshot() const { return snapshot_; }
  [[nodiscard]] const std::shared_ptr<TxManager>& manager() const { return manager_; }

  [[nodiscard]] const GraphAccess* as_sync_graph() const override;

  // --- Changing: the first one makes the transaction the writer.
  [[nodiscard]] StorageResult<NodeId> create_node(std::span<const std::string_view> labels,
                                                  PropertyMap properties) override;
  [[nodiscard]] StorageResult<EdgeId> create_edge(NodeId source, NodeId target, std::string_view type,
                                                  PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> create_edges(std::string_view type, std::span<NewEdge> edges,
                                                 std::vector<EdgeId>& created) override;
  [[nodiscard]] StorageResult<void> create_nodes(std::span<const std::string_view> labels,
                                                 std::span<PropertyMap> properties,
                                                 std::vector<NodeId>& created) override;
  [[nodiscard]] StorageResult<void> set_node_properties(NodeId id, PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> set_edge_properties(EdgeId id, PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> delete_node(NodeId id) override;
  [[nodiscard]] StorageResult<void> detach_delete_node(NodeId id) override;
  [[nodiscard]] StorageResult<void> delete_edge(EdgeId id) override;
  [[nodiscard]] StorageResult<void> add_label(NodeId id, std::string_view label) override;
  [[nodiscard]] StorageResult<void> remove_label(NodeId id, std::string_view label) override;
  [[nodiscard]] StorageResult<void> node_for_update(NodeId id, PropsChange change) override;
  [[nodiscard]] StorageResult<void> edge_for_update(EdgeId id, PropsChange change) override;
  [[nodiscard]] StorageResult<void> create_index(std::string_view name, std::string_view label,
                                                 std::string_view key) override;
  [[nodiscard]] StorageResult<void> drop_index(std::string_view name) override;
  [[nodiscard]] StorageResult<uint32_t> intern_property_key(std::string_view name) override;
  void analyze_statistics(std::span<const std::string_view> labels) override;
  [[nodiscard]] StorageResult<void> create_constraint(std::string_view name, std::string_view label,
                                                      std::string_view key,
                                                      graph::ConstraintKind kind) override;
  [[nodiscard]] StorageResult<void> drop_constraint(std::string_view name) override;
  [[nodiscard]] StorageResult<void> create_edge_index(std::string_view name, std::string_view type,
                                                      std::optional<std::string_view> key) override;
  [[nodiscard]] StorageResult<void> drop_edge_index(std::string_view name) override;

 private:
  ExplicitTx(std::shared_ptr<TxManager> manager, ReadTx read, std::chrono::nanoseconds wait);

  friend Forwarding;
  // The inner transaction decides its records (the reader copies, the
  // writer lends until its next change).
  static constexpr bool kOwnedRecords = false;
  template <typename F>
  decltype(auto) read(F&& fn) const;

  // The write transaction, begun on the first call; the error that refused
  // it, for this call and every later one.
  [[nodiscard]] StorageResult<WriteTx*> writer();

  // Declared first so that it is released last: the transactions below
  // need the manager alive.
  std::shared_ptr<TxManager> manager_;
  std::chrono::nanoseconds wait_;
  HybridTimestamp snapshot_;
  // Open until the transaction ends, also while writing: a handle that
  // as_sync_graph gave out may still be in use by the statement that made
  // the first change.
  std::optional<ReadTx> read_;
  std::optional<WriteTx> write_;
  std::optional<StorageError> refused_;
};

}  // namespace core::tx

extern template class core::graph::ForwardingGraphAccess<core::tx::ExplicitTx, core::graph::GraphAccess>;
