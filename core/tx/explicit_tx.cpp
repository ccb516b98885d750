/*
 * Runs a client transaction on top of a read transaction and, once something is changed, a write
 * transaction. Changing calls go through writer(), which takes the writer lock on first use and
 * remembers a refusal; read() picks the side that answers. Whether read_ is set decides if the
 * transaction is open, so commit() and rollback() both clear it. After a refusal, reads still
 * answer from the snapshot, but nothing can be changed and commit() fails.
 */
#include "core/tx/explicit_tx.h"

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/tx/tx_manager.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::tx {

StorageResult<std::unique_ptr<ExplicitTx>> ExplicitTx::begin(std::shared_ptr<TxManager> manager,
                                                             std::chrono::nanoseconds wait) {
  VERIFY(manager != nullptr);
  // Must come before the manager is moved into the new object below. On failure the error is
  // returned and no transaction exists.
  ReadTx read = TRY(manager->begin_read_within(wait));
  return std::unique_ptr<ExplicitTx>(new ExplicitTx(std::move(manager), std::move(read), wait));
}

StorageResult<std::unique_ptr<ExplicitTx>> ExplicitTx::begin_writing(std::shared_ptr<TxManager> manager,
                                                                     std::chrono::nanoseconds wait) {
  VERIFY(manager != nullptr);
  // The lock comes before the snapshot; the other way round, a commit could slip in between and
  // outdate the snapshot. If taking the reader then fails, the early return destroys this local
  // writer and so gives the lock back.
  WriteTx write = TRY(manager->begin_write_within(wait));
  // While the writer lock is held nothing commits: the snapshot is the live
  // store. Reads go through the writer from the start.
  ReadTx read = TRY(manager->begin_read_within(wait));
  std::unique_ptr<ExplicitTx> tx(new ExplicitTx(std::move(manager), std::move(read), wait));
  // With write_ already set, writer() returns it at once and never has to compare against the
  // snapshot.
  tx->write_.emplace(std::move(write));
  return tx;
}

// Members are initialised in the order the class declares them, so snapshot_ takes its stamp
// before read_ moves the reader away. The stamp is kept apart because commit() returns it after
// the reader is gone.
ExplicitTx::ExplicitTx(std::shared_ptr<TxManager> manager, ReadTx read, std::chrono::nanoseconds wait)
    : manager_(std::move(manager)), wait_(wait), snapshot_(read.snapshot()), read_(std::move(read)) {}

// After a commit both transactions are already cleared and this does nothing; otherwise it undoes
// the changes.
ExplicitTx::~ExplicitTx() { rollback(); }

void ExplicitTx::rollback() {
  // The writer's undo needs no reader; the reader goes first so that the
  // pruning after it is not held back by this transaction's own snapshot.
  read_.reset();
  write_.reset();
}

// Order matters: an ended transaction is reported first, then a refused change, and only then is
// anything published. A second call after a refusal therefore gives TransactionFinished, not the
// old error again.
StorageResult<HybridTimestamp> ExplicitTx::commit() {
  if (finished()) return std::unexpected(StorageError::TransactionFinished{});
  if (refused_) {
    StorageError error = *refused_;
    rollback();
    return std::unexpected(std::move(error));
  }
  // From here on finished() is true. The reader goes before the writer commits, in the same order
  // as in rollback().
  read_.reset();
  // No writer was ever begun, so there is nothing to publish and the stamp of the snapshot stands.
  if (!write_) return snapshot_;
  const HybridTimestamp stamp = write_->commit();
  write_.reset();
  return stamp;
}

// Gives the reader only while it is the whole truth: once a writer exists, the snapshot lacks the
// transaction's own changes, so callers get null and must go through the transaction itself.
const graph::GraphAccess* ExplicitTx::as_sync_graph() const {
  if (write_ || !read_) return nullptr;
  return &*read_;
}

// Calls fn with the transaction that answers reads. The writer wins when there is one, since read_
// stays open beside it and would still show the state before the changes. decltype(auto) hands on
// what fn returns unchanged, references included.
template <typename F>
decltype(auto) ExplicitTx::read(F&& fn) const {
  VERIFY(read_.has_value());
  if (write_) return fn(static_cast<const GraphAccess&>(*write_));
  return fn(static_cast<const GraphAccess&>(*read_));
}

// Gate for the changing operations. The first call tries to become the writer, later ones reuse
// it. The finished check has to come first, because begin_write_after below dereferences read_.
StorageResult<WriteTx*> ExplicitTx::writer() {
  if (finished()) return std::unexpected(StorageError::TransactionFinished{});
  if (write_) return &*write_;
  // A refusal is final: later changes get the same error at once, without waiting for the lock
  // again.
  if (refused_) return std::unexpected(*refused_);
  // Passes the reader along so that the manager can tell whether the graph has changed since its
  // snapshot.
  auto begun = manager_->begin_write_after(*read_, wait_);
  if (!begun) {
    // Copied before the error is moved into the result, so commit() can report it later.
    refused_ = begun.error();
    return std::unexpected(std::move(begun).error());
  }
  write_.emplace(std::move(*begun));
  return &*write_;
}

StorageResult<NodeId> ExplicitTx::create_node(std::span<const std::string_view> labels,
                                              PropertyMap properties) {
  WriteTx* w = TRY(writer());
  return w->create_node(labels, std::move(properties));
}

StorageResult<EdgeId> ExplicitTx::create_edge(NodeId source, NodeId target, std::string_view type,
                                              PropertyMap properties) {
  WriteTx* w = TRY(writer());
  return w->create_edge(source, target, type, std::move(properties));
}

// If the writer is refused, the call returns before `created` is touched. The same holds for
// create_nodes.
StorageResult<void> ExplicitTx::create_edges(std::string_view type, std::span<NewEdge> edges,
                                             std::vector<EdgeId>& created) {
  WriteTx* w = TRY(writer());
  return w->create_edges(type, edges, created);
}

StorageResult<void> ExplicitTx::create_nodes(std::span<const std::string_view> labels,
                                             std::span<PropertyMap> properties,
                                             std::vector<NodeId>& created) {
  WriteTx* w = TRY(writer());
  return w->create_nodes(labels, properties, created);
}

StorageResult<void> ExplicitTx::set_node_properties(NodeId id, PropertyMap properties) {
  WriteTx* w = TRY(writer());
  return w->set_node_properties(id, std::move(properties));
}

StorageResult<void> ExplicitTx::set_edge_properties(EdgeId id, PropertyMap properties) {
  WriteTx* w = TRY(writer());
  return w->set_edge_properties(id, std::move(properties));
}

StorageResult<void> ExplicitTx::delete_node(NodeId id) {
  WriteTx* w = TRY(writer());
  return w->delete_node(id);
}

StorageResult<void> ExplicitTx::detach_delete_node(NodeId id) {
  WriteTx* w = TRY(writer());
  return w->detach_delete_node(id);
}

StorageResult<void> ExplicitTx::delete_edge(EdgeId id) {
  WriteTx* w = TRY(writer());
  return w->delete_edge(id);
}

StorageResult<void> ExplicitTx::add_label(NodeId id, std::string_view label) {
  WriteTx* w = TRY(writer());
  return w->add_label(id, label);
}

StorageResult<void> ExplicitTx::remove_label(NodeId id, std::string_view label) {
  WriteTx* w = TRY(writer());
  return w->remove_label(id, label);
}

StorageResult<void> ExplicitTx::node_for_update(NodeId id, PropsChange change) {
  WriteTx* w = TRY(writer());
  return w->node_for_update(id, change);
}

StorageResult<void> ExplicitTx::edge_for_update(EdgeId id, PropsChange change) {
  WriteTx* w = TRY(writer());
  return w->edge_for_update(id, change);
}

StorageResult<void> ExplicitTx::create_index(std::string_view name, std::string_view label,
                                             std::string_view key) {
  WriteTx* w = TRY(writer());
  return w->create_index(name, label, key);
}

StorageResult<void> ExplicitTx::drop_index(std::string_view name) {
  WriteTx* w = TRY(writer());
  return w->drop_index(name);
}

// Interning a key counts as a change too: it takes the writer lock and can be refused like the
// others.
StorageResult<uint32_t> ExplicitTx::intern_property_key(std::string_view name) {
  WriteTx* w = TRY(writer());
  return w->intern_property_key(name);
}

// Takes the writer lock like a change, but has no result to carry an error. On a transaction that
// has ended it does nothing.
void ExplicitTx::analyze_statistics(std::span<const std::string_view> labels) {
  // A refusal stays in refused_, for commit() to report.
  if (auto w = writer()) (*w)->analyze_statistics(labels);
}

StorageResult<void> ExplicitTx::create_constraint(std::string_view name, std::string_view label,
                                                  std::string_view key, graph::ConstraintKind kind) {
  WriteTx* w = TRY(writer());
  return w->create_constraint(name, label, key, kind);
}

StorageResult<void> ExplicitTx::drop_constraint(std::string_view name) {
  WriteTx* w = TRY(writer());
  return w->drop_constraint(name);
}

StorageResult<void> ExplicitTx::create_edge_index(std::string_view name, std::string_view type,
                                                  std::optional<std::string_view> key) {
  WriteTx* w = TRY(writer());
  return w->create_edge_index(name, type, key);
}

StorageResult<void> ExplicitTx::drop_edge_index(std::string_view name) {
  WriteTx* w = TRY(writer());
  return w->drop_edge_index(name);
}

}  // namespace core::tx

// Matches the extern template declaration in the header, so the forwarding members are generated
// once, here, where the body of read() that they call is visible.
template class core::graph::ForwardingGraphAccess<core::tx::ExplicitTx, core::graph::GraphAccess>;
