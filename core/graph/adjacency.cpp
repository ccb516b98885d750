#include "core/graph/adjacency.h"

#include <algorithm>
#include <limits>

#include "core/util/assert.h"

namespace core::graph {

namespace {

// Overflow lists are keyed by the low 32 bits of the node id; ids never
// reach 2^32.
uint32_t low32(uint64_t id) { return static_cast<uint32_t>(id); }

}  // namespace

Adjacency::Adjacency(Ranges offsets, Entries entries)
    : offsets_(std::move(offsets)), entries_(std::move(entries)) {
  for (const AdjacencyRange& r : offsets_) VERIFY(uint64_t{r.start} + r.count <= entries_.size());
}

std::span<const AdjacencyEntry> Adjacency::packed(uint64_t node) const {
  if (node >= offsets_.size()) return {};
  const AdjacencyRange r = offsets_[node];
  // The constructor and pack() keep ranges inside the entries.
  VERIFY(uint64_t{r.start} + r.count <= entries_.size());
  return std::span<const AdjacencyEntry>(entries_).subspan(r.start, r.count);
}

std::span<const AdjacencyEntry> Adjacency::slice(NodeId node) const {
  if (overflow_) {
    if (auto it = overflow_->find(low32(node.value)); it != overflow_->end()) return it->second;
  }
  return packed(node.value);
}

uint64_t Adjacency::degree(NodeId node) const {
  if (overflow_) {
    if (auto it = overflow_->find(low32(node.value)); it != overflow_->end()) return it->second.size();
  }
  if (node.value >= offsets_.size()) return 0;
  return offsets_[node.value].count;
}

std::vector<AdjacencyEntry>& Adjacency::owned(NodeId node) {
  if (!overflow_) overflow_.emplace();
  auto [it, fresh] = overflow_->try_emplace(low32(node.value));
  if (fresh) {
    const std::span<const AdjacencyEntry> range = packed(node.value);
    it->second.assign(range.begin(), range.end());
  }
  return it->second;
}

void Adjacency::make_owned(NodeId node) { static_cast<void>(owned(node)); }

void Adjacency::push(NodeId node, AdjacencyEntry entry) {
  std::vector<AdjacencyEntry>& list = owned(node);
  if (list.size() == list.capacity()) list.reserve(std::max<size_t>(4, 2 * list.capacity()));
  list.push_back(entry);
}

void Adjacency::remove_edge(NodeId node, EdgeId edge) {
  const uint32_t id = low32(edge.value);
  std::erase_if(owned(node), [id](const AdjacencyEntry& e) { return e.edge == id; });
}

void Adjacency::clear_node(NodeId node) {
  if (node.value < offsets_.size() && offsets_[node.value].count != 0) {
    // An empty owned list keeps hiding the packed range.
    if (!overflow_) overflow_.emplace();
    std::vector<AdjacencyEntry>& list = (*overflow_)[low32(node.value)];
    list.clear();
    list.shrink_to_fit();
    return;
  }
  if (overflow_) overflow_->erase(low32(node.value));
}

void Adjacency::pack(uint64_t node_bound) {
  if (overflow_) {
    for (const auto& [node, list] : *overflow_) VERIFY(node < node_bound || list.empty());
  }
  Ranges offsets(node_bound);
  uint64_t total = 0;
  for (uint64_t n = 0; n < node_bound; ++n) total += degree(NodeId{n});
  VERIFY(total <= std::numeric_limits<uint32_t>::max());
  Entries entries;
  entries.reserve(total);
  for (uint64_t n = 0; n < node_bound; ++n) {
    const std::span<const AdjacencyEntry> list = slice(NodeId{n});
    offsets[n] = AdjacencyRange{static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(list.size())};
    entries.insert(entries.end(), list.begin(), list.end());
  }
  offsets_ = std::move(offsets);
  entries_ = std::move(entries);
  overflow_.reset();
}

}  // namespace core::graph
