#include "core/tx/version_chains.h"

#include <algorithm>

#include "core/util/assert.h"

namespace core::tx {

VersionEntry* VersionArena::push(VersionEntry entry) {
  if (chunks_.empty() || chunks_.back()->size() == kChunk) {
    auto chunk = std::make_unique<std::vector<VersionEntry>>();
    chunk->reserve(kChunk);
    chunks_.push_back(std::move(chunk));
  }
  std::vector<VersionEntry>& chunk = *chunks_.back();
  chunk.push_back(std::move(entry));
  ++size_;
  return &chunk.back();
}

VersionChains::~VersionChains() = default;

const VersionEntry* VersionChains::node_chain(NodeId id) const {
  const auto it = node_versions_.find(id);
  return it == node_versions_.end() ? nullptr : it->second;
}

const VersionEntry* VersionChains::edge_chain(EdgeId id) const {
  const auto it = edge_versions_.find(id);
  return it == edge_versions_.end() ? nullptr : it->second;
}

std::span<const EdgeId> VersionChains::deleted_edges_of(NodeId node) const {
  const auto it = deleted_edges_.find(node);
  if (it == deleted_edges_.end()) return {};
  return {it->second.data(), it->second.size()};
}

void VersionChains::add_deleted_edge(NodeId node, EdgeId edge) { deleted_edges_[node].push_back(edge); }

void VersionChains::remove_deleted_edge(NodeId node, EdgeId edge) {
  const auto it = deleted_edges_.find(node);
  if (it == deleted_edges_.end()) return;
  auto& list = it->second;
  // One occurrence: a relationship deleted by two transactions (the first
  // rolled back) is listed once per deletion entry.
  if (const auto pos = std::find(list.begin(), list.end(), edge); pos != list.end()) list.erase(pos);
  if (list.empty()) deleted_edges_.erase(it);
}

void VersionChains::link_node(NodeId id, VersionBatch& batch, VersionChange change) {
  VersionEntry*& head = node_versions_[id];
  head = batch.arena.push(VersionEntry{std::move(change), &batch.cell, head});
  ++batch.cell.linked;
  ++entries_;
}

void VersionChains::link_edge(EdgeId id, VersionBatch& batch, VersionChange change) {
  if (const auto* d = std::get_if<version::EdgeDeleted>(&change)) {
    add_deleted_edge(d->source, id);
    if (d->target != d->source) add_deleted_edge(d->target, id);
  }
  VersionEntry*& head = edge_versions_[id];
  head = batch.arena.push(VersionEntry{std::move(change), &batch.cell, head});
  ++batch.cell.linked;
  ++entries_;
}

// Bookkeeping for an entry leaving its chain. `edge` is the relationship of
// an edge chain (ignored for node chains).
void VersionChains::unlinked(VersionEntry& e, EdgeId edge) {
  VERIFY(e.commit->linked > 0 && entries_ > 0);
  --e.commit->linked;
  --entries_;
  if (const auto* d = std::get_if<version::EdgeDeleted>(&e.change)) {
    remove_deleted_edge(d->source, edge);
    if (d->target != d->source) remove_deleted_edge(d->target, edge);
  }
  e.next = nullptr;
}

void VersionChains::unlink_open(std::span<const NodeId> nodes, std::span<const EdgeId> edges, CommitCell& cell) {
  const auto pop = [&](auto& map, auto id) {
    const auto it = map.find(id);
    if (it == map.end()) return;
    VersionEntry* e = it->second;
    while (e != nullptr && e->commit == &cell) {
      VersionEntry* older = e->next;
      unlinked(*e, EdgeId{id.value});
      e = older;
    }
    if (e == nullptr)
      map.erase(it);
    else
      it->second = e;
  };
  for (const NodeId id : nodes) pop(node_versions_, id);
  for (const EdgeId id : edges) pop(edge_versions_, id);
}

template <typename Id>
uint64_t VersionChains::prune_map(graph::IdMap<Id, VersionEntry*>& map, uint64_t horizon) {
  uint64_t removed = 0;
  const auto unlink_from = [&](VersionEntry* e, Id id) {
    while (e != nullptr) {
      VersionEntry* older = e->next;
      unlinked(*e, EdgeId{id.value});
      ++removed;
      e = older;
    }
  };
  boost::unordered::erase_if(map, [&](auto& item) {
    auto& [id, head] = item;
    if (head->prunable_at(horizon)) {
      unlink_from(head, id);
      return true;
    }
    for (VersionEntry* e = head; e->next != nullptr; e = e->next) {
      if (e->next->prunable_at(horizon)) {
        VersionEntry* cut = e->next;
        e->next = nullptr;
        unlink_from(cut, id);
        break;
      }
    }
    return false;
  });
  return removed;
}

uint64_t VersionChains::prune(uint64_t horizon) {
  return prune_map(node_versions_, horizon) + prune_map(edge_versions_, horizon);
}

void VersionChains::clear() {
  prune(kOpenStamp - 1);
  VERIFY(node_versions_.empty() && edge_versions_.empty() && deleted_edges_.empty());
}

void VersionChains::adopt(std::unique_ptr<VersionBatch> batch) { batches_.push_back(std::move(batch)); }

std::vector<std::unique_ptr<VersionBatch>> VersionChains::take_unlinked() {
  std::vector<std::unique_ptr<VersionBatch>> out;
  std::erase_if(batches_, [&](std::unique_ptr<VersionBatch>& b) {
    if (b->cell.linked != 0) return false;
    out.push_back(std::move(b));
    return true;
  });
  return out;
}

}  // namespace core::tx
