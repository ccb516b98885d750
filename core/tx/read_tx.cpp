/*
 * Implements a read transaction on top of the snapshot reader. Each forwarded graph operation goes
 * through read(), which enters the guard of the transaction's slot, builds a SnapshotReads for the
 * snapshot and calls the operation on it. SnapshotReads shapes the adjacency answers from the
 * reader's entries, or asks the store directly when plain() holds. The column getters take another
 * path: they go to the graph's shared column cache, which calls back to build from this
 * transaction. The slot belongs to one ReadTx at a time and is released when that object is
 * destroyed or assigned over.
 */
#include "core/tx/read_tx.h"

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/tx/snapshot_reader.h"
#include "core/tx/tx_manager.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::tx {

ReadTx::~ReadTx() {
  // A moved-from transaction has a null manager and no slot to give back, so each slot is released
  // once.
  if (manager_ != nullptr) manager_->release_read(slot_);
}

ReadTx::ReadTx(ReadTx&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      graph_(other.graph_),
      snapshot_(other.snapshot_),
      graph_version_(other.graph_version_),
      slot_(other.slot_) {}

ReadTx& ReadTx::operator=(ReadTx&& other) noexcept {
  if (this != &other) {
    // The slot held so far is released before the fields are overwritten; afterwards its number
    // would be lost and the manager would keep it taken.
    if (manager_ != nullptr) manager_->release_read(slot_);
    manager_ = std::exchange(other.manager_, nullptr);
    graph_ = other.graph_;
    snapshot_ = other.snapshot_;
    graph_version_ = other.graph_version_;
    slot_ = other.slot_;
  }
  return *this;
}

std::shared_ptr<const graph::NodeNumberColumn> ReadTx::node_number_column(uint32_t key) const {
  VERIFY(manager_ != nullptr);
  // This does not go through read(): the builder is handed the transaction itself and reads
  // through its public operations, which enter the guard themselves. The lambda captures by
  // reference, which is enough because the cache calls it before get() returns. The result is null
  // when the cache holds a newer stamp or the builder gives no column for the room left.
  return graph_->columns.get(key, snapshot_, [&](size_t max_bytes) {
    return graph::build_node_number_column(*this, key, max_bytes);
  });
}

std::shared_ptr<const graph::NodeTextColumn> ReadTx::node_text_column(uint32_t key) const {
  VERIFY(manager_ != nullptr);
  return graph_->columns.get_texts(
      key, snapshot_, [&](size_t max_bytes) { return graph::build_node_text_column(*this, key, max_bytes); });
}

std::shared_ptr<const graph::NodeTextHashes> ReadTx::node_text_hashes(uint32_t key) const {
  VERIFY(manager_ != nullptr);
  return graph_->columns.get_text_hashes(
      key, snapshot_, [&](size_t max_bytes) { return graph::build_node_text_hashes(*this, key, max_bytes); });
}

std::shared_ptr<const graph::NodeIdList> ReadTx::label_node_ids(std::string_view label) const {
  VERIFY(manager_ != nullptr);
  const std::optional<uint32_t> id = interner().lookup(label);
  // A name that was never interned is on no node, so the answer is a real empty list. Null would
  // instead tell the caller that no list could be had.
  if (!id) return std::make_shared<graph::NodeIdList>();
  return graph_->columns.get_label_nodes(
      *id, snapshot_, [&](size_t max_bytes) { return graph::build_label_node_ids(*this, label, max_bytes); });
}

namespace {

using Entries = std::vector<SnapshotReader::Entry>;

// The returned predicate refers to the filter, so the filter must outlive it; the callers below
// pass their own parameter and use the predicate within the same call.
auto passes(const graph::EdgeTypeFilter& filter) {
  return [&filter](uint32_t t) { return filter.passes(t); };
}

// The reads of a ReadTx under the names of GraphAccess: the snapshot
// reader's own, the adjacency reads shaped from its entries, and the
// reference getters of the store.
class SnapshotReads : public SnapshotReader {
 public:
  using SnapshotReader::SnapshotReader;

  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids_by_type_name(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
    if (plain()) return store().neighbor_ids_by_type_name(id, dir, type);
    const Entries list = TRY(entries_by_type_name(id, dir, type));
    std::vector<NodeId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(NodeId{e.entry.neighbor});
    return out;
  }

  [[nodiscard]] StorageResult<std::vector<EdgeId>> edge_ids_by_type_name(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
    if (plain()) return store().edge_ids_by_type_name(id, dir, type);
    const Entries list = TRY(entries_by_type_name(id, dir, type));
    std::vector<EdgeId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(EdgeId{e.entry.edge});
    return out;
  }

  [[nodiscard]] StorageResult<std::vector<graph::AdjacentEdge>> adjacent_edges(
      NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
    if (plain()) return store().adjacent_edges(id, dir, type);
    const Entries list = TRY(entries_by_type_name(id, dir, type));
    std::vector<graph::AdjacentEdge> out;
    out.reserve(list.size());
    for (const auto& [e, outgoing] : list) {
      const NodeId neighbor{e.neighbor};
      // The two ids after the neighbor are source and target. For node 5 with neighbor 9, an
      // outgoing entry gives 5 then 9, an incoming one 9 then 5.
      out.push_back(graph::AdjacentEdge{EdgeId{e.edge}, neighbor, outgoing ? id : neighbor,
                                        outgoing ? neighbor : id, e.edge_type});
    }
    return out;
  }

  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids(NodeId id, graph::Direction dir,
                                                                graph::EdgeTypeFilter filter) const {
    if (plain()) return store().neighbor_ids(id, dir, filter);
    const Entries list = TRY(entries(id, dir, passes(filter)));
    std::vector<NodeId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(NodeId{e.entry.neighbor});
    return out;
  }

  [[nodiscard]] StorageResult<std::vector<std::pair<EdgeId, NodeId>>> edge_neighbor_pairs(
      NodeId id, graph::Direction dir, graph::EdgeTypeFilter filter) const {
    if (plain()) return store().edge_neighbor_pairs(id, dir, filter);
    const Entries list = TRY(entries(id, dir, passes(filter)));
    std::vector<std::pair<EdgeId, NodeId>> out;
    out.reserve(list.size());
    for (const auto& e : list) out.emplace_back(EdgeId{e.entry.edge}, NodeId{e.entry.neighbor});
    return out;
  }

  [[nodiscard]] StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other,
                                                                 graph::Direction dir,
                                                                 graph::EdgeTypeFilter filter) const {
    if (plain()) return store().edges_between(id, other, dir, filter);
    const Entries list = TRY(entries(id, dir, passes(filter)));
    std::vector<EdgeId> out;
    for (const auto& e : list)
      if (e.entry.neighbor == other.value) out.push_back(EdgeId{e.entry.edge});
    return out;
  }

  [[nodiscard]] StorageResult<uint64_t> degree(NodeId id, graph::Direction dir) const {
    if (plain()) return store().degree(id, dir);
    const Entries list = TRY(entries(id, dir, [](uint32_t) { return true; }));
    return list.size();
  }

  void visit_adjacency(std::span<const NodeId> ids, graph::Direction dir,
                       graph::GraphAccess::AdjacencyVisitor visit) const {
    if (plain()) return store().visit_adjacency(ids, dir, visit);
    // Both buffers are reused for the next id, so the lists a visitor receives hold only during
    // its call.
    std::vector<graph::AdjacencyEntry> lists[2];
    for (size_t i = 0; i < ids.size(); ++i) {
      const StorageResult<Entries> list = entries(ids[i], dir, [](uint32_t) { return true; });
      // A node that did not exist at the snapshot gets no call at all, whereas an existing node
      // without relationships is visited with an empty list.
      if (!list) continue;
      lists[0].clear();
      lists[1].clear();
      for (const auto& [e, outgoing] : *list) lists[outgoing ? 0 : 1].push_back(e);
      if (dir != graph::Direction::Incoming) visit(i, graph::Direction::Outgoing, lists[0]);
      if (dir != graph::Direction::Outgoing) visit(i, graph::Direction::Incoming, lists[1]);
    }
  }

  // Names never move once interned, and lookups may run beside the writer's
  // interning; the graph lives as long as the transaction.
  [[nodiscard]] const Interner& interner() const { return store().interner(); }
  [[nodiscard]] std::shared_ptr<const graph::GraphStats> statistics() const { return store().statistics(); }
  [[nodiscard]] std::shared_ptr<const graph::NodeIndexDefs> node_indexes() const {
    return store().node_indexes();
  }
  [[nodiscard]] std::shared_ptr<const graph::ConstraintSet> constraints() const {
    return store().constraints();
  }
  [[nodiscard]] std::shared_ptr<const graph::EdgeIndexDefs> edge_indexes() const {
    return store().edge_indexes();
  }
};

}  // namespace

template <typename F>
decltype(auto) ReadTx::read(F&& fn) const {
  VERIFY(manager_ != nullptr);
  // The guard is entered before the reader is built and left after it is gone, so no writer's
  // exclusive section falls between the two. Whatever fn returns must not refer to the reader,
  // which ends with this call.
  sync::ReaderGuard::Entered entered(manager_->guard_, slot_);
  const SnapshotReads reader(graph_->store, graph_->versions, snapshot_);
  return fn(reader);
}

}  // namespace core::tx

// read() is a template defined only in this source file, so the forwarding class is instantiated
// here; the header declares it extern for everyone else.
template class core::graph::ForwardingGraphAccess<core::tx::ReadTx, core::graph::ReadOnlyGraphAccess>;
