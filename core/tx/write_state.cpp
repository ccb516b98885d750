#include "core/tx/write_state.h"

#include "core/util/assert.h"
#include "core/util/overloaded.h"

namespace core::tx {

namespace {

// The first record of an id tells its state before the transaction; the
// store tells its state now. The entries take a reader from the second back
// to the first.
class PastVersions {
 public:
  PastVersions(WriteState& w, const graph::GraphStore& store, VersionChains& chains)
      : w_(w), store_(store), chains_(chains) {}

  void node_created(NodeId id) {
    if (!nodes_.insert(id).second) return;
    if (store_.has_node(id)) chains_.link_node(id, version::NodeCreated{});
  }

  void node_before(const graph::NodeRecord& before) {
    const NodeId id = before.id;
    if (!nodes_.insert(id).second) return;
    const auto now = store_.nodes().find(id);
    if (now == store_.nodes().end()) {
      chains_.link_node(id, version::NodeDeleted{before.labels, before.properties});
      return;
    }
    const graph::NodeRecord& current = now->second;
    if (!(current.properties == before.properties))
      chains_.link_node(id, version::NodePropertyChanged{before.properties});
    w_.props_versioned_nodes.insert(id);
    // Past the common start of both lists, as if the transaction had removed
    // the old labels from the back and then added the new ones: undone
    // newest first, these give back the old list in its order.
    const graph::LabelIds& was = before.labels;
    const graph::LabelIds& is = current.labels;
    size_t common = 0;
    while (common < was.size() && common < is.size() && was[common] == is[common]) ++common;
    for (size_t i = was.size(); i-- > common;)
      chains_.link_node(id, version::LabelRemoved{was[i], static_cast<uint32_t>(i)});
    for (size_t i = common; i < is.size(); ++i) chains_.link_node(id, version::LabelAdded{is[i]});
  }

  void edge_created(EdgeId id) {
    if (!edges_.insert(id).second) return;
    if (store_.edges().contains(id) || store_.bare_edges().contains(id))
      chains_.link_edge(id, version::EdgeCreated{});
  }

  void edge_before(const graph::EdgeRecord& before) {
    const EdgeId id = before.id;
    if (edges_.contains(id) || deleted_before_.contains(id)) return;
    if (const auto now = store_.edges().find(id); now != store_.edges().end()) {
      if (!(now->second.properties == before.properties))
        chains_.link_edge(id, version::EdgePropertyChanged{before.properties});
    } else if (!store_.bare_edges().contains(id)) {
      // Deleted later in the transaction: versioned at its deletion, in the
      // order of the deletions, which readers undo newest first.
      deleted_before_.emplace(id, &before);
      return;
    }
    edges_.insert(id);
    w_.props_versioned_edges.insert(id);
  }

  void edge_deleted(const op::DeleteEdge& o) {
    const EdgeId id = o.record.id;
    if (!edges_.insert(id).second) return;
    const auto earlier = deleted_before_.find(id);
    const graph::EdgeRecord& before = earlier == deleted_before_.end() ? o.record : *earlier->second;
    chains_.link_edge(id, version::EdgeDeleted{before.edge_type, before.source, before.target,
                                               before.properties, o.places});
  }

 private:
  WriteState& w_;
  const graph::GraphStore& store_;
  VersionChains& chains_;
  graph::IdSet<NodeId> nodes_;
  graph::IdSet<EdgeId> edges_;
  // Relationships whose before-image came first, until their deletion.
  graph::IdMap<EdgeId, const graph::EdgeRecord*> deleted_before_;
};

// Extends the last op when it is a run of the same kind that `id` continues,
// else starts a run of one.
template <typename Run, typename Id>
void log_in_run(std::deque<WriteOp>& ops, Id id) {
  if (auto* run = ops.empty() ? nullptr : std::get_if<Run>(&ops.back());
      run != nullptr && run->first.value + run->count == id.value) {
    ++run->count;
    return;
  }
  ops.push_back(Run{id, 1});
}

}  // namespace

void WriteState::log_created(NodeId id) {
  created_nodes.add(id);
  log_in_run<op::CreateNodes>(ops, id);
}

void WriteState::log_created(EdgeId id) {
  created_edges.add(id);
  log_in_run<op::CreateEdges>(ops, id);
}

uint64_t WriteState::logged_changes() const {
  uint64_t runs = 0;
  for (const WriteOp& op : ops)
    if (std::holds_alternative<op::CreateNodes>(op) || std::holds_alternative<op::CreateEdges>(op)) ++runs;
  return ops.size() - runs + created_nodes.size() + created_edges.size();
}

void record_past_versions(WriteState& w, const graph::GraphStore& store, VersionChains& chains) {
  VERIFY(w.versioned && chains.is_open());
  PastVersions past(w, store, chains);
  for (const WriteOp& op : w.ops) {
    std::visit(util::Overloaded{
                   [&](const op::CreateNodes& o) {
                     for (uint64_t i = 0; i < o.count; ++i) past.node_created(NodeId{o.first.value + i});
                   },
                   [&](const op::NodeBeforeImage& o) { past.node_before(o.record); },
                   [&](const op::DeleteNode& o) { past.node_before(o.record); },
                   [&](const op::CreateEdges& o) {
                     for (uint64_t i = 0; i < o.count; ++i) past.edge_created(EdgeId{o.first.value + i});
                   },
                   [&](const op::EdgeBeforeImage& o) { past.edge_before(o.record); },
                   [&](const op::DeleteEdge& o) { past.edge_deleted(o); },
                   [](const op::CreateIndex&) {},
                   [](const op::DropIndex&) {},
                   [](const op::CreateConstraint&) {},
                   [](const op::DropConstraint&) {},
                   [](const op::CreateEdgeIndex&) {},
                   [](const op::DropEdgeIndex&) {},
               },
               op);
  }
}

}  // namespace core::tx
