#include "core/graph/adjacency.h"

#include <algorithm>
#include <limits>

#include "core/graph/list_edits.h"
#include "core/util/assert.h"

namespace core::graph {

namespace {

// Sparse lists are keyed by the low 32 bits of the node id; ids never
// reach 2^32.
uint32_t low32(uint64_t id) { return static_cast<uint32_t>(id); }

constexpr uint64_t kSlotLimit = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;

// A pack is due once more lists moved out of node order than one in
// kMovedShare of the table (and at least kMinMoved), or once unused slots
// outnumber the reserved ones: each pack then costs a bounded multiple of
// the moves and growth that led to it.
constexpr uint64_t kMovedShare = 8;
constexpr uint64_t kMinMoved = 4096;
// The room a list gets when it first holds an entry.
constexpr uint64_t kFirstRoom = 4;

// The room of a packed list of `count` entries.
uint64_t packed_room(uint64_t count, Adjacency::Room room) {
  if (room == Adjacency::Room::Tight || count == 0) return count;
  return count + count / 4 + 1;
}

}  // namespace

Adjacency::Adjacency(Ranges offsets, Entries entries)
    : ranges_(std::move(offsets)), entries_(std::move(entries)) {
  VERIFY(entries_.size() <= kSlotLimit);
  for (AdjacencyRange& r : ranges_) {
    VERIFY(uint64_t{r.start} + r.count <= entries_.size());
    r.capacity = r.count;
    reserved_ += r.count;
  }
  find_tail();
}

std::span<const AdjacencyEntry> Adjacency::sparse_slice(NodeId node) const {
  if (sparse_.empty()) return {};
  const auto it = sparse_.find(low32(node.value));
  if (it == sparse_.end()) return {};
  return it->second;
}

void Adjacency::cover(uint64_t node_end) {
  if (node_end <= ranges_.size()) return;
  ranges_.resize(node_end);
  if (sparse_.empty()) return;
  std::vector<std::pair<uint32_t, std::vector<AdjacencyEntry>>> taken;
  for (auto& [node, list] : sparse_)
    if (node < node_end) taken.emplace_back(node, std::move(list));
  for (const auto& [node, list] : taken) sparse_.erase(node);
  for (const auto& [node, list] : taken)
    for (const AdjacencyEntry& e : list) push(NodeId{node}, e);
}

void Adjacency::grow(uint64_t node) {
  const AdjacencyRange old = ranges_[node];
  const uint64_t room = std::clamp<uint64_t>(2 * uint64_t{old.capacity}, kFirstRoom, kSlotLimit - 1);
  // A list that ends the array grows where it is.
  if (old.capacity != 0 && uint64_t{old.start} + old.capacity == entries_.size() &&
      uint64_t{old.start} + room <= kSlotLimit) {
    entries_.resize(old.start + room);
    reserved_ += room - old.capacity;
    ranges_[node].capacity = static_cast<uint32_t>(room);
    return;
  }
  if (entries_.size() + room > kSlotLimit) {
    // Only the unused slots stand in the way: drop them. Fewer than 2^32
    // relationships always fit tightly.
    pack(Room::Tight);
    VERIFY(entries_.size() + room <= kSlotLimit);
  }
  const AdjacencyRange r = ranges_[node];
  const uint64_t start = entries_.size();
  entries_.resize(start + room);
  std::copy_n(entries_.begin() + r.start, r.count, entries_.begin() + static_cast<ptrdiff_t>(start));
  reserved_ = reserved_ - r.capacity + room;
  ranges_[node] = AdjacencyRange{static_cast<uint32_t>(start), r.count, static_cast<uint32_t>(room)};
  // A list placed after those of every lower node id (a new node getting
  // its first relationships) keeps a sweep in node order sequential.
  if (tail_node_ && node <= *tail_node_) {
    ++moved_;
  } else {
    tail_node_ = node;
  }
}

void Adjacency::push(NodeId node, AdjacencyEntry entry) {
  if (node.value >= ranges_.size()) {
    std::vector<AdjacencyEntry>& list = sparse_[low32(node.value)];
    if (list.size() == list.capacity()) list.reserve(std::max<size_t>(kFirstRoom, 2 * list.capacity()));
    list.push_back(entry);
    return;
  }
  if (ranges_[node.value].count == ranges_[node.value].capacity) grow(node.value);
  AdjacencyRange& r = ranges_[node.value];
  entries_[r.start + r.count] = entry;
  ++r.count;
  maybe_pack();
}

void Adjacency::insert(NodeId node, uint64_t position, AdjacencyEntry entry) {
  if (node.value >= ranges_.size()) {
    std::vector<AdjacencyEntry>& list = sparse_[low32(node.value)];
    list.insert(list.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(position, list.size())), entry);
    return;
  }
  push(node, entry);
  const AdjacencyRange r = ranges_[node.value];
  const auto first = entries_.begin() + r.start;
  const auto at = first + static_cast<ptrdiff_t>(std::min<uint64_t>(position, r.count - 1));
  steps_ += static_cast<uint64_t>(first + r.count - at);
  std::rotate(at, first + r.count - 1, first + r.count);
}

std::optional<uint32_t> Adjacency::remove_edge(NodeId node, EdgeId edge) {
  const uint32_t id = low32(edge.value);
  // The store lists a relationship once. It is sought from both ends at
  // once: a rollback takes the newest relationships back first, and they
  // stand last, so that undoing a node's many new relationships costs what
  // making them did rather than a scan of the list each.
  const auto remove = [&](std::span<AdjacencyEntry> list) -> std::optional<uint32_t> {
    size_t first = 0;
    size_t end = list.size();
    std::optional<size_t> at;
    while (first < end) {
      if (list[end - 1].edge == id) {
        at = end - 1;
        break;
      }
      if (list[first].edge == id) {
        at = first;
        break;
      }
      ++first;
      --end;
    }
    steps_ += first + (list.size() - end) + 1;
    if (!at) return std::nullopt;
    std::move(list.begin() + static_cast<ptrdiff_t>(*at) + 1, list.end(),
              list.begin() + static_cast<ptrdiff_t>(*at));
    steps_ += list.size() - *at - 1;
    return static_cast<uint32_t>(*at);
  };
  if (node.value >= ranges_.size()) {
    const auto it = sparse_.find(low32(node.value));
    if (it == sparse_.end()) return std::nullopt;
    const std::optional<uint32_t> index = remove(it->second);
    if (index) it->second.pop_back();
    return index;
  }
  AdjacencyRange& r = ranges_[node.value];
  const std::optional<uint32_t> index = remove(std::span(entries_.data() + r.start, r.count));
  if (index) --r.count;
  return index;
}

void Adjacency::remove_edges(NodeId node, std::span<const uint32_t> edges, std::span<uint32_t> positions) {
  VERIFY(positions.size() == edges.size());
  if (edges.empty()) return;
  // The turn of each relationship, then one pass that notes where each one
  // stood and closes the gaps.
  IdMap<uint32_t, uint32_t> turn;
  turn.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) turn.emplace(edges[i], static_cast<uint32_t>(i));
  std::vector<uint32_t> indices(edges.size(), UINT32_MAX);
  const auto sweep = [&](std::span<AdjacencyEntry> list) {
    size_t kept = 0;
    for (size_t j = 0; j < list.size(); ++j) {
      const auto it = turn.find(list[j].edge);
      if (it == turn.end()) {
        list[kept++] = list[j];
      } else {
        indices[it->second] = static_cast<uint32_t>(j);
      }
    }
    return kept;
  };
  size_t length = 0;
  if (node.value >= ranges_.size()) {
    const auto it = sparse_.find(low32(node.value));
    VERIFY(it != sparse_.end());
    length = it->second.size();
    it->second.resize(sweep(it->second));
  } else {
    AdjacencyRange& r = ranges_[node.value];
    length = r.count;
    r.count = static_cast<uint32_t>(sweep(std::span(entries_.data() + r.start, r.count)));
  }
  for (const uint32_t index : indices) VERIFY(index != UINT32_MAX);
  removal_positions(indices, length, positions);
}

void Adjacency::clear_node(NodeId node) {
  if (node.value >= ranges_.size()) {
    sparse_.erase(low32(node.value));
    return;
  }
  reserved_ -= ranges_[node.value].capacity;
  ranges_[node.value] = AdjacencyRange{};
}

void Adjacency::truncate(uint64_t node_end) {
  if (ranges_.size() > 2 * node_end + kMinMoved) {
    for (uint64_t n = node_end; n < ranges_.size(); ++n) reserved_ -= ranges_[n].capacity;
    ranges_.resize(node_end);
    ranges_.shrink_to_fit();
    find_tail();
  }
  if (!sparse_.empty())
    boost::unordered::erase_if(sparse_, [&](const auto& entry) { return entry.first >= node_end; });
  if (entries_.size() - reserved_ > std::max(reserved_, kMinMoved * kFirstRoom)) pack(Room::Spare);
}

void Adjacency::pack(Room room) {
  uint64_t total = 0;
  for (const AdjacencyRange& r : ranges_) total += packed_room(r.count, room);
  // Spare room is a wish: without room for it the lists are packed tightly.
  if (total > kSlotLimit) return pack(Room::Tight);
  Entries entries;
  entries.reserve(total);
  Ranges ranges(ranges_.size());
  for (uint64_t n = 0; n < ranges_.size(); ++n) {
    const AdjacencyRange r = ranges_[n];
    const uint64_t capacity = packed_room(r.count, room);
    ranges[n] =
        AdjacencyRange{static_cast<uint32_t>(entries.size()), r.count, static_cast<uint32_t>(capacity)};
    entries.insert(entries.end(), entries_.begin() + r.start, entries_.begin() + r.start + r.count);
    entries.resize(entries.size() + (capacity - r.count));
  }
  ranges_ = std::move(ranges);
  entries_ = std::move(entries);
  reserved_ = total;
  moved_ = 0;
  find_tail();
}

void Adjacency::find_tail() {
  tail_node_.reset();
  for (uint64_t n = ranges_.size(); n-- > 0;) {
    if (ranges_[n].capacity != 0) {
      tail_node_ = n;
      return;
    }
  }
}

void Adjacency::maybe_pack() {
  // A pack costs the lists and their entries: within a batch the moves that
  // call for one are a share of both, so that a large batch packs a few
  // times rather than once per share of the lists.
  const uint64_t basis = batch_ ? ranges_.size() + reserved_ : ranges_.size();
  const bool scattered = moved_ > kMinMoved && moved_ > basis / kMovedShare;
  const bool loose = entries_.size() - reserved_ > std::max(reserved_, kMinMoved * kFirstRoom);
  if (scattered || loose) pack(Room::Spare);
}

}  // namespace core::graph
