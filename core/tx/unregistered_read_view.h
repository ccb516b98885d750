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

#include "core/graph/forwarding_graph_access.h"

namespace core::tx {

class TxManager;
struct VersionedGraph;

class UnregisteredReadView final
    : public graph::ForwardingGraphAccess<UnregisteredReadView, graph::ReadOnlyGraphAccess> {
 public:
  using Forwarding = graph::ForwardingGraphAccess<UnregisteredReadView, graph::ReadOnlyGraphAccess>;

  explicit UnregisteredReadView(TxManager& manager);
  ~UnregisteredReadView() override;
  UnregisteredReadView(UnregisteredReadView&&) noexcept;
  UnregisteredReadView& operator=(UnregisteredReadView&&) noexcept;

  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return nullptr; }

  // The live store's GraphStore::index_version(), read inside the guard
  // like every other read of the view.
  [[nodiscard]] uint64_t index_version() const;

 private:
  friend Forwarding;
  static constexpr bool kOwnedRecords = true;
  // Runs fn(store) inside the shared slot's guard.
  template <typename F>
  decltype(auto) read(F&& fn) const;

  TxManager* manager_;
  std::shared_ptr<const VersionedGraph> graph_;
};

}  // namespace core::tx

extern template class core::graph::ForwardingGraphAccess<core::tx::UnregisteredReadView,
                                                         core::graph::ReadOnlyGraphAccess>;
