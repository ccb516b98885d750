/*
 * Keeps the changes of write transactions as a log of entries, stored in chunks in the order they
 * were made and also linked into one chain per node or edge, newest first. A transaction calls
 * open, then link_node or link_edge, and ends with commit_open or rollback_open; its entries share
 * one commit cell. New entries join at the back, where rollback_open takes them off again, while
 * prune works from the front, with head_ as the first slot not yet pruned.
 */
#include "core/tx/version_chains.h"

#include <algorithm>

#include "core/util/assert.h"

namespace core::tx {

namespace {

// A map emptied by pruning keeps its buckets: give them back once it holds
// far fewer ids than it has room for.
template <typename Map>
void shrink(Map& map) {
  if (map.size() * 8 < map.bucket_count()) map.rehash(0);
}

}  // namespace

VersionChains::~VersionChains() = default;

const VersionEntry* VersionChains::node_chain(NodeId id) const {
  const auto it = node_versions_.find(id);
  return it == node_versions_.end() ? nullptr : it->second;
}

const VersionEntry* VersionChains::edge_chain(EdgeId id) const {
  const auto it = edge_versions_.find(id);
  return it == edge_versions_.end() ? nullptr : it->second;
}

// The span points into the node's own list, so it holds only until link_edge, rollback_open or
// prune changes that list.
std::span<const EdgeId> VersionChains::deleted_edges_of(NodeId node) const {
  const auto it = deleted_edges_.find(node);
  if (it == deleted_edges_.end()) return {};
  return {it->second.data(), it->second.size()};
}

void VersionChains::for_each_after(uint64_t snapshot, util::FunctionRef<void(const VersionEntry&)> fn) const {
  for (size_t c = chunks_.size(); c-- > 0;) {
    const std::vector<VersionEntry>& chunk = chunks_[c];
    const size_t first = c == 0 ? head_ : 0;
    for (size_t i = chunk.size(); i-- > first;) {
      // Stamps never fall along the log and the walk runs from its newest entry back, so no older
      // entry applies to this snapshot either.
      if (!chunk[i].applies_to(snapshot)) return;
      fn(chunk[i]);
    }
  }
}

VersionEntry& VersionChains::push(VersionEntry entry) {
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    chunks_.emplace_back();
    // Chains and maps hold plain pointers to entries. The full capacity is reserved at once and
    // not exceeded, so the chunk never reallocates and those pointers stay valid.
    chunks_.back().reserve(kChunk);
  }
  std::vector<VersionEntry>& chunk = chunks_.back();
  chunk.push_back(std::move(entry));
  return chunk.back();
}

void VersionChains::open() {
  VERIFY(open_ == nullptr);
  open_ = &cells_.emplace_back();
}

void VersionChains::link_node(NodeId id, VersionChange change) {
  VERIFY(open_ != nullptr);
  VersionEntry*& head = node_versions_[id];
  VersionEntry& e = push(VersionEntry{std::move(change), open_, head, nullptr, id.value});
  if (head != nullptr) head->newer = &e;
  head = &e;
  ++open_->linked;
  ++open_node_entries_;
  ++entries_;
}

void VersionChains::link_edge(EdgeId id, VersionChange change) {
  VERIFY(open_ != nullptr);
  // Has to run before change is moved into the entry below, since d points into it. A relationship
  // from a node to itself is listed once.
  if (const auto* d = std::get_if<version::EdgeDeleted>(&change)) {
    add_deleted_edge(d->source, id);
    if (d->target != d->source) add_deleted_edge(d->target, id);
  }
  VersionEntry*& head = edge_versions_[id];
  VersionEntry& e = push(VersionEntry{std::move(change), open_, head, nullptr, id.value});
  if (head != nullptr) head->newer = &e;
  head = &e;
  ++open_->linked;
  ++open_edge_entries_;
  ++entries_;
}

void VersionChains::commit_open(uint64_t stamp) {
  VERIFY(open_ != nullptr);
  // The transaction's entries share this cell, so this one store stamps them together.
  open_->stamp.store(stamp, std::memory_order_release);
  if (open_node_entries_ != 0) node_stamp_ = stamp;
  if (open_edge_entries_ != 0) edge_stamp_ = stamp;
  if (open_->linked == 0) cells_.pop_back();
  open_ = nullptr;
  open_node_entries_ = 0;
  open_edge_entries_ = 0;
}

void VersionChains::add_deleted_edge(NodeId node, EdgeId edge) { deleted_edges_[node].push_back(edge); }

namespace {

// Takes the entry out of its chain in the map; entries point both ways, so
// that it may sit anywhere in it.
template <typename Map, typename Id>
void take_out(Map& map, Id id, VersionEntry& e) {
  if (e.next != nullptr) e.next->newer = e.newer;
  // An entry with a newer neighbour is not the head, so the map stays as it is. In a chain C, B, A
  // with C newest, taking out A only clears B's next, while taking out C makes B the head.
  if (e.newer != nullptr) {
    e.newer->next = e.next;
    return;
  }
  const auto it = map.find(id);
  VERIFY(it != map.end() && it->second == &e);
  if (e.next != nullptr)
    it->second = e.next;
  else
    map.erase(it);
}

}  // namespace

void VersionChains::unlink(VersionEntry& e) {
  if (e.of_node())
    take_out(node_versions_, NodeId{e.id}, e);
  else
    take_out(edge_versions_, EdgeId{e.id}, e);
  unlinked(e);
}

void VersionChains::unlinked(VersionEntry& e) {
  VERIFY(e.commit->linked > 0 && entries_ > 0);
  // prune drops a cell only once this count is zero, so no linked entry is left pointing at a
  // freed cell.
  --e.commit->linked;
  --entries_;
  if (const auto* d = std::get_if<version::EdgeDeleted>(&e.change)) {
    // Only noted here: prune and rollback_open call drop_deleted_edges after unlinking, which
    // removes them with one pass per node.
    gone_deletions_.emplace_back(d->source, EdgeId{e.id});
    if (d->target != d->source) gone_deletions_.emplace_back(d->target, EdgeId{e.id});
  }
  e.next = nullptr;
  e.newer = nullptr;
}

// Sorted by node, each node's deletions to drop are one run; a relationship
// has at most one deletion linked at a time, so removing every occurrence
// removes the right one.
void VersionChains::drop_deleted_edges() {
  if (gone_deletions_.empty()) return;
  const auto by_value = [](const std::pair<NodeId, EdgeId>& a, const std::pair<NodeId, EdgeId>& b) {
    return a.first.value != b.first.value ? a.first.value < b.first.value : a.second.value < b.second.value;
  };
  std::sort(gone_deletions_.begin(), gone_deletions_.end(), by_value);
  for (auto run = gone_deletions_.begin(); run != gone_deletions_.end();) {
    const NodeId node = run->first;
    auto end = std::find_if(run, gone_deletions_.end(), [&](const auto& p) { return p.first != node; });
    if (const auto it = deleted_edges_.find(node); it != deleted_edges_.end()) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](EdgeId edge) {
                                  // If the node lists edges 5, 6 and 7 and the run holds 5 and 7,
                                  // one pass leaves 6.
                                  return std::binary_search(run, end, std::pair(node, edge), by_value);
                                }),
                 list.end());
      if (list.empty()) deleted_edges_.erase(it);
    }
    run = end;
  }
  gone_deletions_.clear();
  shrink(deleted_edges_);
}

void VersionChains::drop_empty_back() {
  if (chunks_.empty()) return;
  // Slots below head_ are already pruned, so a lone chunk of size 3 with head_ at 3 counts as
  // empty.
  const size_t first = chunks_.size() == 1 ? head_ : 0;
  if (chunks_.back().size() > first) return;
  chunks_.pop_back();
  if (chunks_.empty()) head_ = 0;
}

void VersionChains::rollback_open() {
  VERIFY(open_ != nullptr);
  // The open cell's entries are the log's tail.
  while (!chunks_.empty()) {
    std::vector<VersionEntry>& chunk = chunks_.back();
    if (chunk.size() == (chunks_.size() == 1 ? head_ : 0)) {
      drop_empty_back();
      continue;
    }
    VersionEntry& e = chunk.back();
    if (e.commit != open_) break;
    // Going from the back, each entry taken off is the head of its chain, so the map falls back to
    // the entry that was there before.
    unlink(e);
    chunk.pop_back();
  }
  drop_empty_back();
  drop_deleted_edges();
  VERIFY(open_->linked == 0 && !cells_.empty() && &cells_.back() == open_);
  cells_.pop_back();
  open_ = nullptr;
  open_node_entries_ = 0;
  open_edge_entries_ = 0;
}

uint64_t VersionChains::prune(uint64_t horizon) {
  uint64_t removed = 0;
  while (!chunks_.empty()) {
    std::vector<VersionEntry>& chunk = chunks_.front();
    if (head_ == chunk.size()) {
      // Emptied: a full chunk, or the last one (the next entry starts a new
      // chunk).
      released_.push_back(std::move(chunk));
      // The entries' memory has moved to released_ instead of being freed, so that prune_locked
      // can hand it out and the caller can free it after the exclusive section.
      chunks_.pop_front();
      head_ = 0;
      continue;
    }
    // Stamps never fall along the log: the first entry that a reader still
    // needs ends the walk.
    VersionEntry& e = chunk[head_];
    if (!e.prunable_at(horizon)) break;
    unlink(e);
    // The entry keeps its slot and only head_ moves: erasing it would shift the later entries and
    // break the pointers to them.
    ++head_;
    ++removed;
  }
  while (!cells_.empty() && &cells_.front() != open_ && cells_.front().linked == 0) cells_.pop_front();
  if (removed != 0) {
    drop_deleted_edges();
    shrink(node_versions_);
    shrink(edge_versions_);
  }
  return removed;
}

uint64_t VersionChains::storage_bytes() const {
  // Counts each chunk at full capacity, even if it holds one entry, and leaves out the maps.
  return chunks_.size() * kChunk * sizeof(VersionEntry) + cells_.size() * sizeof(CommitCell);
}

}  // namespace core::tx
