#pragma once

// ReadTx: a read transaction. It answers every reading operation of
// GraphAccess exactly as the graph was committed at its snapshot: never a
// change of a write transaction that is still open or was rolled back, never
// one committed after the snapshot, however long it stays open. Writers
// change the live store in place; the transaction undoes, for the ids it
// reads, the changes that the version chains record after its snapshot. When
// there are no chains (no writer overlapped a reader) it answers from the
// store directly. Index lookups answer as of the snapshot too: an id is
// listed when the node held the label and the value at the snapshot.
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
// (ReadOnlyTransaction). Its number and text columns, text hashes and label
// lists are those of its snapshot, shared with the other readers of the
// same snapshot.

#include <cstddef>
#include <cstdint>

#include "core/graph/forwarding_graph_access.h"
#include "core/graph/node_columns.h"
#include "core/tx/hybrid_clock.h"

namespace core::tx {

class TxManager;
struct VersionedGraph;

class ReadTx final : public graph::ForwardingGraphAccess<ReadTx, graph::ReadOnlyGraphAccess>,
                     public graph::NodeColumnSource {
 public:
  using Forwarding = graph::ForwardingGraphAccess<ReadTx, graph::ReadOnlyGraphAccess>;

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
  [[nodiscard]] std::shared_ptr<const graph::NodeNumberColumn> node_number_column(
      uint32_t key) const override;
  [[nodiscard]] std::shared_ptr<const graph::NodeTextColumn> node_text_column(uint32_t key) const override;
  [[nodiscard]] std::shared_ptr<const graph::NodeTextHashes> node_text_hashes(uint32_t key) const override;
  [[nodiscard]] std::shared_ptr<const graph::NodeIdList> label_node_ids(
      std::string_view label) const override;

 private:
  friend class TxManager;
  ReadTx(TxManager& manager, const VersionedGraph& graph, uint64_t snapshot, uint64_t graph_version,
         size_t slot)
      : manager_(&manager), graph_(&graph), snapshot_(snapshot), graph_version_(graph_version), slot_(slot) {}

  friend Forwarding;
  static constexpr bool kOwnedRecords = true;
  // Runs fn(reader of the snapshot) inside the slot's guard.
  template <typename F>
  decltype(auto) read(F&& fn) const;

  TxManager* manager_;
  const VersionedGraph* graph_;
  uint64_t snapshot_;
  // The manager's graph_version() at the snapshot.
  uint64_t graph_version_;
  size_t slot_;
};

}  // namespace core::tx

extern template class core::graph::ForwardingGraphAccess<core::tx::ReadTx, core::graph::ReadOnlyGraphAccess>;
