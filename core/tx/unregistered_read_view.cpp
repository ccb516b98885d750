/*
 * Reads the live graph store through the one reader guard slot that such views share. The
 * constructor copies the manager's current graph pointer inside the guard, because replace_graph
 * swaps that pointer in an exclusive section. Later reads go through read, which enters the guard
 * anew for each call.
 */
#include "core/tx/unregistered_read_view.h"

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/tx/tx_manager.h"
#include "core/util/assert.h"

namespace core::tx {

namespace {

constexpr size_t kSlot = sync::ReaderGuard::kSharedSlot;

}  // namespace

UnregisteredReadView::UnregisteredReadView(TxManager& manager) : manager_(&manager) {
  sync::ReaderGuard::Entered entered(manager.guard_, kSlot);
  graph_ = manager.current_;
}

UnregisteredReadView::~UnregisteredReadView() = default;
UnregisteredReadView::UnregisteredReadView(UnregisteredReadView&&) noexcept = default;
UnregisteredReadView& UnregisteredReadView::operator=(UnregisteredReadView&&) noexcept = default;

template <typename F>
decltype(auto) UnregisteredReadView::read(F&& fn) const {
  // A view that was moved from holds no graph and stops here.
  VERIFY(graph_ != nullptr);
  sync::ReaderGuard::Entered entered(manager_->guard_, kSlot);
  return fn(graph_->store);
}

uint64_t UnregisteredReadView::index_version() const {
  return read([](const graph::GraphStore& store) { return store.index_version(); });
}

}  // namespace core::tx

template class core::graph::ForwardingGraphAccess<core::tx::UnregisteredReadView,
                                                  core::graph::ReadOnlyGraphAccess>;
