#include "core/tx/write_tx.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/platform/memory.h"
#include "core/tx/memory_check.h"
#include "core/tx/tx_manager.h"
#include "core/tx/write_state.h"
#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"

namespace core::tx {

using graph::GraphStore;

namespace {

// Estimates of what a growing change adds, in bytes: the store's own.
constexpr uint64_t kNodeEstimate = GraphStore::kNodeBytes;
constexpr uint64_t kLabelEstimate = GraphStore::kLabelBytes;
constexpr uint64_t kEdgeEstimate = GraphStore::kEdgeBytes;
constexpr uint64_t kPropertyEstimate = 16;
// Changes from which a commit hands freed heap pages back to the system.
constexpr size_t kReleaseAfterChanges = 100'000;
// Such a commit packs the adjacency when its changes are at least this
// share of the relationships (1/kCompactShare), so that the packing's cost
// stays a bounded multiple of the transaction's own.
constexpr uint64_t kCompactShare = 4;

uint64_t property_estimate(const PropertyMap& properties) {
  return util::saturating_mul(kPropertyEstimate, uint64_t{properties.size()});
}

std::optional<std::pair<graph::EdgeRecord, bool>> copy_edge(const GraphStore& s, EdgeId id) {
  if (const auto it = s.edges().find(id); it != s.edges().end())
    return std::pair(it->second.unpack(id), false);
  if (const auto it = s.bare_edges().find(id); it != s.bare_edges().end()) {
    const graph::BareEdgeRecord& b = it->second;
    return std::pair(graph::EdgeRecord{id, b.source, b.target, b.edge_type, {}}, true);
  }
  return std::nullopt;
}

// The index of the label in the node's list (the list's length when the node
// or the label is missing).
uint32_t label_position(const GraphStore& s, NodeId id, uint32_t label) {
  const auto it = s.nodes().find(id);
  if (it == s.nodes().end()) return 0;
  const graph::LabelIds& labels = it->second.labels;
  // Labels per node are few: a page of the database file bounds them.
  return static_cast<uint32_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
}

// The bookkeeping shared by the changing operations, inside the section.
class Changing {
 public:
  Changing(WriteState& w, GraphStore& s, VersionChains& v) : w_(w), s_(s), v_(v) {}

  // Takes the node's before-image on its first change in the transaction.
  void save_node(NodeId id) {
    if (w_.created_nodes.contains(id) || w_.saved_nodes.contains(id)) return;
    const auto it = s_.nodes().find(id);
    if (it == s_.nodes().end()) return;
    w_.ops.push_back(op::NodeBeforeImage{it->second});
    w_.saved_nodes.insert(id);
  }
  void save_edge(EdgeId id) {
    if (w_.created_edges.contains(id) || w_.saved_edges.contains(id)) return;
    auto copy = copy_edge(s_, id);
    if (!copy) return;
    w_.ops.push_back(op::EdgeBeforeImage{std::move(copy->first), copy->second});
    w_.saved_edges.insert(id);
  }

  // The property list to version before the node's properties change: its
  // list as before the transaction, the first time only.
  [[nodiscard]] std::optional<graph::CompactProps> node_props_to_version(NodeId id) const {
    if (!w_.versioned || w_.created_nodes.contains(id) || w_.props_versioned_nodes.contains(id))
      return std::nullopt;
    const auto it = s_.nodes().find(id);
    if (it == s_.nodes().end()) return std::nullopt;
    return it->second.properties;
  }
  [[nodiscard]] std::optional<graph::CompactProps> edge_props_to_version(EdgeId id) const {
    if (!w_.versioned || w_.created_edges.contains(id) || w_.props_versioned_edges.contains(id))
      return std::nullopt;
    auto copy = copy_edge(s_, id);
    if (!copy) return std::nullopt;
    return std::move(copy->first.properties);
  }
  void node_props_changed(NodeId id, std::optional<graph::CompactProps> old) {
    w_.changed = true;
    if (!old) return;
    v_.link_node(id, version::NodePropertyChanged{std::move(*old)});
    w_.props_versioned_nodes.insert(id);
  }
  void edge_props_changed(EdgeId id, std::optional<graph::CompactProps> old) {
    w_.changed = true;
    if (!old) return;
    v_.link_edge(id, version::EdgePropertyChanged{std::move(*old)});
    w_.props_versioned_edges.insert(id);
  }

  // A version of an existing node or relationship (created ones are not
  // visible to any reader at all).
  void version_node(NodeId id, VersionChange change) {
    if (w_.versioned && !w_.created_nodes.contains(id)) v_.link_node(id, std::move(change));
  }
  void version_edge(EdgeId id, VersionChange change) {
    if (w_.versioned && !w_.created_edges.contains(id)) v_.link_edge(id, std::move(change));
  }

  // Keeps the definition lists as they were before the first schema change.
  void save_definitions() {
    if (!w_.saved_definitions) w_.saved_definitions = s_.definitions();
  }

  void edge_deleted(graph::EdgeRecord record, bool bare, graph::AdjacencyPlaces places) {
    const EdgeId id = record.id;
    version_edge(
        id, version::EdgeDeleted{record.edge_type, record.source, record.target, record.properties, places});
    w_.ops.push_back(op::DeleteEdge{std::move(record), bare, places});
  }

 private:
  WriteState& w_;
  GraphStore& s_;
  VersionChains& v_;
};

}  // namespace

WriteTx::WriteTx(TxManager& manager, std::unique_ptr<WriteState> state)
    : manager_(&manager), state_(std::move(state)) {}

WriteTx::WriteTx(WriteTx&& other) noexcept : manager_(other.manager_), state_(std::move(other.state_)) {}

WriteTx::~WriteTx() {
  if (state_) rollback();
}

const GraphStore& WriteTx::store() const {
  VERIFY(state_ != nullptr);
  return manager_->current_->store;
}

GraphStore& WriteTx::store() {
  VERIFY(state_ != nullptr);
  return manager_->current_->store;
}

template <typename F>
auto WriteTx::changing(F&& fn) {
  using Result = std::invoke_result_t<F, Changing&, WriteState&, GraphStore&>;
  if (!state_) return Result(std::unexpected(StorageError::TransactionFinished{}));
  sync::ReaderGuard::Exclusive section(manager_->guard_);
  VersionedGraph& g = *manager_->current_;
  Changing c(*state_, g.store, g.versions);
  return fn(c, *state_, g.store);
}

StorageResult<void> WriteTx::check_memory(uint64_t estimate) const {
  if (!state_ || !state_->memory_limit || estimate == 0) return {};
  const uint64_t limit = *state_->memory_limit;
  const uint64_t current = heap_accounting() ? sampled_memory_in_use() : store().memory_estimate();
  if (util::saturating_add(current, estimate) > limit)
    return std::unexpected(StorageError::MemoryLimitExceeded{current, limit});
  return {};
}

// --- Commit and rollback

void WriteTx::ends_load() { state_->load_ends = true; }

HybridTimestamp WriteTx::commit() {
  VERIFY(state_ != nullptr);
  WriteState& w = *state_;
  TxManager& m = *manager_;
  TxManager::Garbage garbage;
  HybridTimestamp stamp;
  const uint64_t changes = w.logged_changes();
  bool packed = false;
  {
    sync::ReaderGuard::Exclusive section(m.guard_);
    // A reader took its snapshot but has not yet had the versions recorded
    // that it needs: record them now, before the changes become committed.
    if (!w.versioned && m.has_snapshots()) m.start_versioning(w);
    stamp = m.clock_.tick();
    if (w.versioned) m.current_->versions.commit_open(stamp.packed());
    m.visible_.store(stamp.packed(), std::memory_order_release);
    m.last_commit_.store(stamp.packed(), std::memory_order_release);
    if (w.changed) m.graph_version_.fetch_add(1, std::memory_order_acq_rel);
    // Lists filled by a bulk load keep up to as much room again as they
    // hold; once the transaction made a good share of the relationships
    // they are laid out tightly, as a reload of the graph lays them, and
    // the freed room goes back below. A load that commits every few
    // thousand rows is packed once, at its end: packing along the way
    // would leave every list without room for the next batch.
    GraphStore& s = m.current_->store;
    m.batch_edges_since_pack_ += w.batch_edges;
    const auto share = [&](uint64_t n) {
      return n >= kReleaseAfterChanges && n >= s.edge_count() / kCompactShare;
    };
    if (share(changes) || (w.load_ends && share(m.batch_edges_since_pack_))) {
      s.compact_adjacency();
      m.batch_edges_since_pack_ = 0;
      packed = true;
    }
    m.committed_memory_.store(store().memory_estimate(), std::memory_order_relaxed);
    m.open_write_.store(nullptr, std::memory_order_release);
    garbage = m.prune_locked();
  }
  state_.reset();
  m.writer_mutex_.unlock();
  garbage = {};
  // A large transaction's undo log and write set (and, before its commit,
  // the rows its statement held) are freed by now; the allocator keeps
  // such pages resident until asked, so a bulk load would leave the server
  // holding several times its graph.
  if (changes >= kReleaseAfterChanges || packed) platform::mem::release_free_pages();
  return stamp;
}

// Undoes the log newest first through the store's own operations, so that
// label and type sets, indexes and the memory estimate come back with the
// records; then unlinks the transaction's versions and gives back the ids
// it took. One section: no reader sees a half-undone store. Undo steps
// cannot fail on a consistent log; a failure is ignored and the next record
// undone.
void WriteTx::rollback() {
  WriteState& w = *state_;
  TxManager& m = *manager_;
  {
    sync::ReaderGuard::Exclusive section(m.guard_);
    GraphStore& s = m.current_->store;
    for (auto it = w.ops.rbegin(); it != w.ops.rend(); ++it) {
      std::visit(
          util::Overloaded{
              [&](op::CreateNodes& o) {
                for (uint64_t i = o.count; i-- > 0;)
                  static_cast<void>(s.delete_node(NodeId{o.first.value + i}));
              },
              [&](op::NodeBeforeImage& o) {
                if (s.has_node(o.record.id)) s.restore_node(std::move(o.record));
              },
              [&](op::DeleteNode& o) { s.restore_node(std::move(o.record)); },
              [&](op::CreateEdges& o) {
                for (uint64_t i = o.count; i-- > 0;)
                  static_cast<void>(s.delete_edge(EdgeId{o.first.value + i}));
              },
              [&](op::EdgeBeforeImage& o) {
                if (copy_edge(s, o.record.id)) s.restore_edge(std::move(o.record), o.bare);
              },
              [&](op::DeleteEdge& o) { s.restore_edge(std::move(o.record), o.bare, o.places); },
              [&](op::CreateIndex& o) { static_cast<void>(s.drop_index(o.name)); },
              [&](op::DropIndex& o) { static_cast<void>(s.create_index(o.name, o.label, o.property)); },
              [&](op::CreateConstraint& o) { static_cast<void>(s.drop_constraint(o.name)); },
              [&](op::DropConstraint& o) {
                static_cast<void>(s.create_constraint(o.name, o.label, o.property, o.kind));
              },
              [&](op::CreateEdgeIndex& o) { static_cast<void>(s.drop_edge_index(o.name)); },
              [&](op::DropEdgeIndex& o) {
                const std::optional<std::string_view> property =
                    o.property ? std::optional<std::string_view>(*o.property) : std::nullopt;
                static_cast<void>(s.create_edge_index(o.name, o.type, property));
              },
          },
          *it);
    }
    if (w.saved_stats) s.set_statistics(std::move(*w.saved_stats));
    if (w.saved_definitions) s.restore_definition_order(*w.saved_definitions);
    if (w.versioned) m.current_->versions.rollback_open();
    // The writer lock kept every other change out since these were taken,
    // and no reader or save ever saw what used them: failed writes would
    // otherwise leave the counters, and the tables indexed by them, to grow
    // with each attempt.
    s.give_back_ids(w.first_node_id, w.first_edge_id);
    m.open_write_.store(nullptr, std::memory_order_release);
  }
  const uint64_t changes = w.logged_changes();
  state_.reset();
  m.writer_mutex_.unlock();
  // As after a commit: the undone records' memory goes back to the system.
  if (changes >= kReleaseAfterChanges) platform::mem::release_free_pages();
}

// --- Changing the data

StorageResult<NodeId> WriteTx::create_node(std::span<const std::string_view> labels, PropertyMap properties) {
  TRY(check_memory(util::saturating_add(
      kNodeEstimate, util::saturating_add(util::saturating_mul(kLabelEstimate, uint64_t{labels.size()}),
                                          property_estimate(properties)))));
  return changing([&](Changing&, WriteState& w, GraphStore& s) -> StorageResult<NodeId> {
    const NodeId id = TRY(s.create_node(labels, std::move(properties)));
    w.changed = true;
    if (w.versioned) manager_->current_->versions.link_node(id, version::NodeCreated{});
    w.log_created(id);
    return id;
  });
}

StorageResult<EdgeId> WriteTx::create_edge(NodeId source, NodeId target, std::string_view type,
                                           PropertyMap properties) {
  TRY(check_memory(util::saturating_add(kEdgeEstimate, property_estimate(properties))));
  return changing([&](Changing&, WriteState& w, GraphStore& s) -> StorageResult<EdgeId> {
    const EdgeId id = TRY(s.create_edge(source, target, type, std::move(properties)));
    w.changed = true;
    if (w.versioned) manager_->current_->versions.link_edge(id, version::EdgeCreated{});
    w.log_created(id);
    return id;
  });
}

// As create_edge per entry, the memory checked before each one, but in one
// section: what a section costs (waiting for the readers to leave, waking
// them after) is then paid once per batch.
StorageResult<void> WriteTx::create_edges(std::string_view type, std::span<NewEdge> edges,
                                          std::vector<EdgeId>& created) {
  return changing([&](Changing&, WriteState& w, GraphStore& s) -> StorageResult<void> {
    const size_t first = created.size();
    StorageResult<void> made = s.create_edges(type, edges, created, [&](const NewEdge& e) {
      return check_memory(util::saturating_add(kEdgeEstimate, property_estimate(e.properties)));
    });
    for (size_t i = first; i < created.size(); ++i) {
      w.changed = true;
      if (w.versioned) manager_->current_->versions.link_edge(created[i], version::EdgeCreated{});
      w.log_created(created[i]);
    }
    w.batch_edges += created.size() - first;
    return made;
  });
}

StorageResult<void> WriteTx::create_nodes(std::span<const std::string_view> labels,
                                          std::span<PropertyMap> properties, std::vector<NodeId>& created) {
  const uint64_t fixed =
      util::saturating_add(kNodeEstimate, util::saturating_mul(kLabelEstimate, uint64_t{labels.size()}));
  return changing([&](Changing&, WriteState& w, GraphStore& s) -> StorageResult<void> {
    const size_t first = created.size();
    StorageResult<void> made = s.create_nodes(labels, properties, created, [&](const PropertyMap& p) {
      return check_memory(util::saturating_add(fixed, property_estimate(p)));
    });
    for (size_t i = first; i < created.size(); ++i) {
      w.changed = true;
      if (w.versioned) manager_->current_->versions.link_node(created[i], version::NodeCreated{});
      w.log_created(created[i]);
    }
    return made;
  });
}

StorageResult<void> WriteTx::set_node_properties(NodeId id, PropertyMap properties) {
  if (state_) {
    const auto it = store().nodes().find(id);
    const uint64_t current = it == store().nodes().end() ? 0 : it->second.properties.byte_length();
    const uint64_t estimate = property_estimate(properties);
    if (estimate > current) TRY(check_memory(estimate - current));
  }
  return changing([&](Changing& c, WriteState&, GraphStore& s) -> StorageResult<void> {
    c.save_node(id);
    std::optional<graph::CompactProps> old = c.node_props_to_version(id);
    TRY(s.set_node_properties(id, std::move(properties)));
    c.node_props_changed(id, std::move(old));
    return {};
  });
}

StorageResult<void> WriteTx::set_edge_properties(EdgeId id, PropertyMap properties) {
  if (state_) {
    const auto it = store().edges().find(id);
    const uint64_t current = it == store().edges().end() ? 0 : it->second.properties.byte_length();
    const uint64_t estimate = property_estimate(properties);
    if (estimate > current) TRY(check_memory(estimate - current));
  }
  return changing([&](Changing& c, WriteState&, GraphStore& s) -> StorageResult<void> {
    c.save_edge(id);
    std::optional<graph::CompactProps> old = c.edge_props_to_version(id);
    TRY(s.set_edge_properties(id, std::move(properties)));
    c.edge_props_changed(id, std::move(old));
    return {};
  });
}

// A change in place grows the list by what it sets, known only once made,
// and the node's first change keeps its before-image: the check weighs a
// property's estimate, and the memory in use, sampled, sees the rest.
StorageResult<void> WriteTx::node_for_update(NodeId id, PropsChange change) {
  TRY(check_memory(kPropertyEstimate));
  return changing([&](Changing& c, WriteState&, GraphStore& s) -> StorageResult<void> {
    c.save_node(id);
    std::optional<graph::CompactProps> old = c.node_props_to_version(id);
    TRY(s.update_node_properties(id, change));
    c.node_props_changed(id, std::move(old));
    return {};
  });
}

StorageResult<void> WriteTx::edge_for_update(EdgeId id, PropsChange change) {
  TRY(check_memory(kPropertyEstimate));
  return changing([&](Changing& c, WriteState&, GraphStore& s) -> StorageResult<void> {
    c.save_edge(id);
    std::optional<graph::CompactProps> old = c.edge_props_to_version(id);
    TRY(s.update_edge_properties(id, change));
    c.edge_props_changed(id, std::move(old));
    return {};
  });
}

StorageResult<void> WriteTx::delete_node(NodeId id) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    // The creation record undoes a node this transaction made.
    if (w.created_nodes.contains(id)) {
      TRY(s.delete_node(id));
      w.changed = true;
      return {};
    }
    const auto it = s.nodes().find(id);
    if (it == s.nodes().end()) return std::unexpected(StorageError::NodeNotFound{id});
    graph::NodeRecord record = it->second;
    TRY(s.delete_node(id));
    w.changed = true;
    c.version_node(id, version::NodeDeleted{record.labels, record.properties});
    w.ops.push_back(op::DeleteNode{std::move(record)});
    return {};
  });
}

StorageResult<void> WriteTx::detach_delete_node(NodeId id) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    // Every relationship of a node made here was made here too.
    if (w.created_nodes.contains(id)) {
      TRY(s.detach_delete_node(id));
      w.changed = true;
      return {};
    }
    const auto it = s.nodes().find(id);
    if (it == s.nodes().end()) return std::unexpected(StorageError::NodeNotFound{id});
    graph::NodeRecord record = it->second;
    // The records of the relationships that existed before the transaction
    // (a relationship to the node itself is listed twice, kept once).
    graph::IdMap<EdgeId, std::pair<graph::EdgeRecord, bool>> deleted;
    const auto collect = [&](const graph::Adjacency& adjacency) {
      for (const graph::AdjacencyEntry& e : adjacency.slice(id)) {
        const EdgeId edge{e.edge};
        if (w.created_edges.contains(edge) || deleted.contains(edge)) continue;
        if (auto copy = copy_edge(s, edge)) deleted.emplace(edge, std::move(*copy));
      }
    };
    collect(s.out_adjacency());
    collect(s.in_adjacency());
    std::vector<std::pair<EdgeId, graph::AdjacencyPlaces>> removed;
    removed.reserve(deleted.size());
    TRY(s.detach_delete_node(id, [&](EdgeId edge, graph::AdjacencyPlaces places) {
      if (deleted.contains(edge)) removed.emplace_back(edge, places);
    }));
    w.changed = true;
    // In the store's order of deletion, which the places follow.
    for (const auto& [edge, places] : removed) {
      auto& [copy, bare] = deleted.find(edge)->second;
      c.edge_deleted(std::move(copy), bare, places);
    }
    c.version_node(id, version::NodeDeleted{record.labels, record.properties});
    w.ops.push_back(op::DeleteNode{std::move(record)});
    return {};
  });
}

StorageResult<void> WriteTx::delete_edge(EdgeId id) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    if (w.created_edges.contains(id)) {
      TRY(s.delete_edge(id));
      w.changed = true;
      return {};
    }
    auto copy = copy_edge(s, id);
    if (!copy) return std::unexpected(StorageError::EdgeNotFound{id});
    const graph::AdjacencyPlaces places = TRY(s.delete_edge_noting_places(id));
    w.changed = true;
    c.edge_deleted(std::move(copy->first), copy->second, places);
    return {};
  });
}

StorageResult<void> WriteTx::add_label(NodeId id, std::string_view label) {
  TRY(check_memory(kLabelEstimate));
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_node(id);
    TRY(s.add_label(id, label));
    w.changed = true;
    // Interned by add_label.
    c.version_node(id, version::LabelAdded{s.interner().lookup(label).value_or(0)});
    return {};
  });
}

StorageResult<void> WriteTx::remove_label(NodeId id, std::string_view label) {
  const std::optional<uint32_t> l = state_ ? interner().lookup(label) : std::nullopt;
  if (state_ && !l) return std::unexpected(StorageError::LabelNotFound{id, std::string(label)});
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_node(id);
    const uint32_t position = label_position(s, id, *l);
    TRY(s.remove_label(id, label));
    w.changed = true;
    c.version_node(id, version::LabelRemoved{*l, position});
    return {};
  });
}

// --- Schema and statistics: no versions (no data changes), undo records.
// A new definition is refused when the catalog has no room for it; the
// store's create operations take any, since a rollback puts back dropped ones.
// From a drop on, their room stays held until the end, for that rollback.

StorageResult<void> WriteTx::create_index(std::string_view name, std::string_view label,
                                          std::string_view key) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_definitions();
    TRY(s.check_index_room(name, label, key));
    TRY(s.create_index(name, label, key));
    w.changed = true;
    w.ops.push_back(op::CreateIndex{std::string(name)});
    return {};
  });
}

StorageResult<void> WriteTx::drop_index(std::string_view name) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_definitions();
    const std::optional<graph::IdPair> pair = s.node_index_set().find_name(name);
    if (!pair) return std::unexpected(StorageError::IndexError{fmt::format("index '{}' not found", name)});
    op::DropIndex record{std::string(name), std::string(s.interner().name_of(pair->first)),
                         std::string(s.interner().name_of(pair->second))};
    TRY(s.drop_index(name));
    w.changed = true;
    w.ops.push_back(std::move(record));
    return {};
  });
}

StorageResult<void> WriteTx::create_constraint(std::string_view name, std::string_view label,
                                               std::string_view key, graph::ConstraintKind kind) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_definitions();
    TRY(s.check_constraint_room(name, label, key, kind));
    TRY(s.create_constraint(name, label, key, kind));
    w.changed = true;
    w.ops.push_back(op::CreateConstraint{std::string(name)});
    return {};
  });
}

StorageResult<void> WriteTx::drop_constraint(std::string_view name) {
  if (!state_) return std::unexpected(StorageError::TransactionFinished{});
  // Looked up before the section: an unknown name opens none.
  const std::shared_ptr<const graph::ConstraintSet> set = store().constraints();
  const auto& list = set->list();
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const graph::Constraint& c) { return c.name == name; });
  if (found == list.end())
    return std::unexpected(StorageError::ConstraintError{fmt::format("constraint `{}` not found", name)});
  op::DropConstraint record{std::string(name), std::string(interner().name_of(found->label)),
                            std::string(interner().name_of(found->key)), found->kind};
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_definitions();
    TRY(s.drop_constraint(name));
    w.changed = true;
    w.ops.push_back(std::move(record));
    return {};
  });
}

StorageResult<void> WriteTx::create_edge_index(std::string_view name, std::string_view type,
                                               std::optional<std::string_view> key) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_definitions();
    TRY(s.check_edge_index_room(name, type, key));
    TRY(s.create_edge_index(name, type, key));
    w.changed = true;
    w.ops.push_back(op::CreateEdgeIndex{std::string(name)});
    return {};
  });
}

StorageResult<void> WriteTx::drop_edge_index(std::string_view name) {
  return changing([&](Changing& c, WriteState& w, GraphStore& s) -> StorageResult<void> {
    c.save_definitions();
    const std::optional<graph::EdgeIndexSet::NameEntry> entry = s.edge_index_set().find_name(name);
    if (!entry)
      return std::unexpected(StorageError::IndexError{fmt::format("edge index '{}' not found", name)});
    op::DropEdgeIndex record{std::string(name), std::string(s.interner().name_of(entry->rel_type)),
                             std::nullopt};
    switch (entry->kind) {
      case graph::EdgeIndexSet::Kind::Property:
        record.property = std::string(s.interner().name_of(entry->key));
        break;
      case graph::EdgeIndexSet::Kind::TypeOnly:
        break;
    }
    TRY(s.drop_edge_index(name));
    w.changed = true;
    w.ops.push_back(std::move(record));
    return {};
  });
}

// Interning changes no data: an interned name stays after a rollback and
// does not count as a change of the graph.
StorageResult<uint32_t> WriteTx::intern_property_key(std::string_view name) {
  VERIFY(state_ != nullptr);
  sync::ReaderGuard::Exclusive section(manager_->guard_);
  return store().intern_property_key(name);
}

void WriteTx::analyze_statistics(std::span<const std::string_view> labels) {
  VERIFY(state_ != nullptr);
  sync::ReaderGuard::Exclusive section(manager_->guard_);
  GraphStore& s = store();
  if (!state_->saved_stats) state_->saved_stats = s.statistics();
  s.analyze_statistics(labels);
  state_->changed = true;
}

}  // namespace core::tx

template class core::graph::ForwardingGraphAccess<core::tx::WriteTx, core::graph::GraphAccess>;
