#pragma once

// WriteTx: the one write transaction of a database at a time. It holds the
// manager's writer lock from begin_write until it ends, and changes the live
// store at once (reads through it see its own changes):
//
// - each change runs inside one exclusive section of the reader guard,
//   through the store's own operations, so indexes, label and type sets,
//   change sets and the memory estimate stay right;
// - it keeps an undo log; destroying the transaction without commit() rolls
//   every change back, so that the store equals its state before the
//   transaction (schema changes and the statistics included; the ids it
//   took are handed out again, and names once interned stay interned);
// - whenever a read transaction could see the store meanwhile, it also
//   leaves version entries through which readers undo its changes until
//   (and, for older snapshots, after) it commits. While no reader is open it
//   keeps none; a reader that begins later has them recorded from the undo
//   log first.
//
// commit() publishes every change at once with a new stamp of the manager's
// clock. Property changes in place (node_for_update, edge_for_update) run the
// caller's change inside the section, on the same versioned and indexed path
// as the other changes.
//
// Errors: the store's errors; MemoryLimitExceeded (current, limit) before a
// growing change when the manager's memory limit would be passed; after
// commit() the changing operations answer TransactionFinished (reading after
// commit is a programming error).
//
// Threads: one thread at a time (as_sync_graph gives none); it may be moved
// to another thread, and ended there. Records are borrowed from the store
// until this transaction's next change.

#include <memory>
#include <optional>

#include "core/graph/forwarding_graph_access.h"
#include "core/graph/store.h"
#include "core/tx/hybrid_clock.h"

namespace core::tx {

class TxManager;
struct WriteState;

class WriteTx final : public graph::ForwardingGraphAccess<WriteTx, graph::GraphAccess> {
 public:
  using Forwarding = graph::ForwardingGraphAccess<WriteTx, graph::GraphAccess>;

  ~WriteTx() override;
  WriteTx(WriteTx&& other) noexcept;
  WriteTx& operator=(WriteTx&&) = delete;
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;

  // Ends the transaction, publishing its changes; returns the commit stamp,
  // which becomes the manager's last_commit. Never fails; once only.
  HybridTimestamp commit();
  // Marks the last transaction of a load that committed every few thousand
  // rows: its commit lays the relationship lists out tightly, as a reload
  // lays them, when the load's batches made a good share of them.
  void ends_load();
  // Whether commit() has run (or the transaction was moved from).
  [[nodiscard]] bool finished() const { return state_ == nullptr; }

  // --- Reading: the live store, own changes included.
  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return nullptr; }

  // --- Changing
  [[nodiscard]] StorageResult<NodeId> create_node(std::span<const std::string_view> labels,
                                                  PropertyMap properties) override;
  [[nodiscard]] StorageResult<EdgeId> create_edge(NodeId source, NodeId target, std::string_view type,
                                                  PropertyMap properties) override;
  // In one exclusive section each.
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
  friend class TxManager;
  WriteTx(TxManager& manager, std::unique_ptr<WriteState> state);

  friend Forwarding;
  // The writer reads the store it alone changes: no guard, records borrowed.
  static constexpr bool kOwnedRecords = false;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    return fn(store());
  }

  [[nodiscard]] const graph::GraphStore& store() const;
  [[nodiscard]] graph::GraphStore& store();
  // Runs fn(state, store) inside an exclusive section; TransactionFinished
  // after commit.
  template <typename F>
  auto changing(F&& fn);
  [[nodiscard]] StorageResult<void> check_memory(uint64_t estimate) const;
  void rollback();

  TxManager* manager_;
  std::unique_ptr<WriteState> state_;
};

}  // namespace core::tx

extern template class core::graph::ForwardingGraphAccess<core::tx::WriteTx, core::graph::GraphAccess>;
