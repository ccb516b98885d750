#pragma once

// Adjacency: each node's relationships in one direction, as 12-byte entries.
//
// Layout. Every list lives in one array of entries; a node's range (start,
// count, capacity) sits in a table indexed by node id, so a read costs one
// table lookup and one contiguous run, never a hash probe. A loaded graph
// packs the lists tightly in node order. A push goes into the list's spare
// room; a full list is moved to the end of the array with twice the room
// (or grows in place when it already ends the array). Lists that moved sit
// out of node order, and their old places are left unused: once too many
// lists moved or too much of the array is unused, the adjacency packs
// itself again in node order, each list keeping a quarter of spare room. So
// whether built by a load or by any sequence of writes, the array stays
// within about twice the entries and mostly in node order: what makes an
// expansion over many nodes a near-sequential read.
//
// Node ids past the table (beyond what cover() reached: very sparse ids)
// keep their lists in a small map instead. Ids are held in 32 bits: the
// store refuses ids from 2^32 on.
//
// Lists keep no sort order: packed lists keep the order they were built in,
// pushes append, removals keep the order of the rest, an insert puts an entry
// back where it stood; moving and packing never change a list's order.
//
// Threads: any number of readers, or one writer. Every change may move any
// list: spans from slice() are valid until the next change.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/id_hash.h"
#include "core/ids.h"
#include "core/platform/large_allocator.h"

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

// A node's range within the entries: `count` entries from `start`, within
// `capacity` slots reserved for the list.
struct AdjacencyRange {
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// Where a relationship stood when it was deleted: its index in its source's
// outgoing list and in its target's incoming list. Inserting it back there
// (after undoing the later removals) puts it back in place.
struct AdjacencyPlaces {
  uint32_t out = 0;
  uint32_t in = 0;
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
  using Sparse = IdMap<uint32_t, std::vector<AdjacencyEntry>>;
  // The arrays of a large graph run to hundreds of megabytes.
  using Ranges = std::vector<AdjacencyRange, platform::LargeAllocator<AdjacencyRange>>;
  using Entries = std::vector<AdjacencyEntry, platform::LargeAllocator<AdjacencyEntry>>;

  Adjacency() = default;
  // The packed form of a load: node n's list is entries[offsets[n].start,
  // + count), for the node ids below offsets.size(); capacities are taken
  // to be the counts. Ranges must lie within the entries and not overlap.
  Adjacency(Ranges offsets, Entries entries);

  // The node's current list, valid until the next change of this adjacency.
  [[nodiscard]] std::span<const AdjacencyEntry> slice(NodeId node) const {
    if (node.value < ranges_.size()) {
      const AdjacencyRange r = ranges_[node.value];
      return {entries_.data() + r.start, r.count};
    }
    return sparse_slice(node);
  }
  [[nodiscard]] uint64_t degree(NodeId node) const { return slice(node).size(); }
  // A hint that slice(node) comes soon: starts loading its range and first
  // entries. Reads nothing that a change could leave dangling.
  void prefetch(NodeId node) const {
    if (node.value < ranges_.size()) {
      const AdjacencyRange& r = ranges_[node.value];
      __builtin_prefetch(entries_.data() + r.start);
    }
  }
  void prefetch_range(NodeId node) const {
    if (node.value < ranges_.size()) __builtin_prefetch(ranges_.data() + node.value);
  }

  // Gives the node ids below `node_end` a range in the table (empty lists),
  // taking over the lists kept for them in the sparse map. The store covers
  // the ids it keeps presence bits for.
  void cover(uint64_t node_end);
  void push(NodeId node, AdjacencyEntry entry);
  // Puts the entry at `position` of the node's list (its end when the list
  // is shorter), the later entries moving up one.
  void insert(NodeId node, uint64_t position, AdjacencyEntry entry);
  // Removes the relationship's entry from the node's list (the store lists
  // it once), keeping the order of the rest; returns its index, none when
  // the list lacks it. Costs its distance from the nearer end of the list
  // and the entries after it.
  std::optional<uint32_t> remove_edge(NodeId node, EdgeId edge);
  // Removes the entries of `edges` (each listed once, and each in the list)
  // from the node's list in one pass over it, as if one by one in the order
  // given: positions[i] is the index edges[i] had at its turn. So inserting
  // them back at those positions, the last one first, restores the list.
  void remove_edges(NodeId node, std::span<const uint32_t> edges, std::span<uint32_t> positions);
  // Leaves a deleted node with an empty list, releasing its room.
  void clear_node(NodeId node);
  // For node ids from `node_end` on, whose lists are empty: drops their
  // ranges once the table is more than twice what the ids below need, and
  // packs the lists when most of the array is unused room (as the pushes'
  // own rule would).
  void truncate(uint64_t node_end);

  // While on, the automatic pack waits for moves in proportion to the
  // lists and their entries together, not the lists alone: a batch of
  // creations moves many lists at once, and packing again and again within
  // it costs more than the order it buys (a large commit packs anyway). Off,
  // the ordinary rule holds again from the next change. Lists are the same
  // either way; only where they sit differs.
  void set_batch(bool on) { batch_ = on; }
  [[nodiscard]] bool in_batch() const { return batch_; }

  // Lays every list out again in node order: tightly (as a load does) or
  // with spare room for growth. Reads give the same lists before and after.
  enum class Room : uint8_t { Tight, Spare };
  void pack(Room room = Room::Tight);

  [[nodiscard]] const Ranges& offsets() const { return ranges_; }
  [[nodiscard]] const Entries& entries() const { return entries_; }
  [[nodiscard]] const Sparse& sparse() const { return sparse_; }
  // Slots reserved by lists (the rest of entries() is unused), and the lists
  // moved out of node order since the last pack (a list placed at the end
  // after those of lower node ids does not count).
  [[nodiscard]] uint64_t reserved() const { return reserved_; }
  [[nodiscard]] uint64_t moved() const { return moved_; }
  // Entries that single removals and inserts have read or moved so far: the
  // work that keeps them linear, for tests.
  [[nodiscard]] uint64_t steps() const { return steps_; }

 private:
  [[nodiscard]] std::span<const AdjacencyEntry> sparse_slice(NodeId node) const;
  // Gives a full list room for at least one more entry.
  void grow(uint64_t node);
  // Packs when the array has become too loose or too scattered.
  void maybe_pack();
  void find_tail();

  Ranges ranges_;
  Entries entries_;
  Sparse sparse_;
  uint64_t reserved_ = 0;
  uint64_t moved_ = 0;
  uint64_t steps_ = 0;
  // The highest node id with a list in the entries: lists of higher ids go
  // to the end in node order.
  std::optional<uint64_t> tail_node_;
  bool batch_ = false;
};

}  // namespace core::graph
