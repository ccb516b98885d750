#pragma once

// Adjacency: each node's relationships in one direction, as 12-byte entries.
// A loaded graph keeps every list of a direction in one packed array with a
// (start, count) range per node id; the first change to a node copies its
// list into an owned overflow list that from then on replaces the packed
// range (also when it becomes empty). Ids are held in 32 bits: the store
// refuses ids from 2^32 on.
//
// Lists keep no sort order: packed lists keep the order they were built in,
// pushes append, removals keep the order of the rest.
//
// Threads: any number of readers, or one writer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/id_hash.h"
#include "core/ids.h"
#include "core/util/large_allocator.h"

namespace core::graph {

struct AdjacencyEntry {
  uint32_t edge = 0;
  // The node at the other end: the target in the outgoing adjacency, the
  // source in the incoming one.
  uint32_t neighbor = 0;
  uint32_t edge_type = 0;

  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};
static_assert(sizeof(AdjacencyEntry) == 12);

// A node's range within the packed entries.
struct AdjacencyRange {
  uint32_t start = 0;
  uint32_t count = 0;
};

enum class Direction : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// Which relationship types an adjacency read keeps: every type, or only those
// of a set (an empty set keeps nothing). Borrows the set.
class EdgeTypeFilter {
 public:
  // Every type passes.
  EdgeTypeFilter() = default;
  // Only these types pass.
  explicit EdgeTypeFilter(std::span<const uint32_t> types) : types_(types), all_(false) {}

  [[nodiscard]] bool passes(uint32_t type) const {
    if (all_) return true;
    for (uint32_t t : types_)
      if (t == type) return true;
    return false;
  }
  [[nodiscard]] bool keeps_everything() const { return all_; }

 private:
  std::span<const uint32_t> types_;
  bool all_ = true;
};

// One relationship as seen from a node: start and end follow the
// relationship's direction, the neighbour is the node at the other end.
struct AdjacentEdge {
  EdgeId edge;
  NodeId neighbor;
  NodeId start;
  NodeId end;
  uint32_t edge_type = 0;

  friend bool operator==(const AdjacentEdge&, const AdjacentEdge&) = default;
};

class Adjacency {
 public:
  using Overflow = IdMap<uint32_t, std::vector<AdjacencyEntry>>;
  // The packed arrays of a large graph run to hundreds of megabytes.
  using Ranges = std::vector<AdjacencyRange, util::LargeAllocator<AdjacencyRange>>;
  using Entries = std::vector<AdjacencyEntry, util::LargeAllocator<AdjacencyEntry>>;

  Adjacency() = default;
  // The packed form: node n's list is entries[offsets[n].start, + count).
  // Ranges must lie within the entries.
  Adjacency(Ranges offsets, Entries entries);

  // The node's current list, valid until the next change of this adjacency.
  [[nodiscard]] std::span<const AdjacencyEntry> slice(NodeId node) const;
  [[nodiscard]] uint64_t degree(NodeId node) const;

  // Gives the node an owned list (a copy of its packed range) if it has none.
  void make_owned(NodeId node);
  void push(NodeId node, AdjacencyEntry entry);
  // Removes every entry of the relationship from the node's list.
  void remove_edge(NodeId node, EdgeId edge);
  // Leaves a deleted node with an empty list, dropping what it owned.
  void clear_node(NodeId node);

  // Folds every list into a fresh packed form covering node ids below
  // `node_bound`, keeping each list's order: what a load builds. Lists of
  // nodes at or above the bound must be empty.
  void pack(uint64_t node_bound);

  [[nodiscard]] const Ranges& offsets() const { return offsets_; }
  [[nodiscard]] const Entries& entries() const { return entries_; }
  // Absent until the first change after a build.
  [[nodiscard]] const std::optional<Overflow>& overflow() const { return overflow_; }

 private:
  [[nodiscard]] std::span<const AdjacencyEntry> packed(uint64_t node) const;
  // The node's owned list, made from its packed range on first use.
  std::vector<AdjacencyEntry>& owned(NodeId node);

  Ranges offsets_;
  Entries entries_;
  std::optional<Overflow> overflow_;
};

}  // namespace core::graph
