#pragma once

// What a load hands to GraphStore::rebuild_derived, and what it gets back:
// the flat record lists of a database file become a complete store with
// adjacency, label and type sets, indexes and the record locations that
// later checkpoints work from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/id_hash.h"
#include "core/graph/records.h"
#include "core/graph/stats.h"
#include "core/graph/store.h"
#include "core/ids.h"
#include "core/storage/catalog.h"
#include "core/storage/record_location.h"

namespace core::graph {

struct LoadedNode {
  NodeRecord record;
  storage::RecordLocation location;
};

// A relationship as stored: with properties, or bare (its record then has
// an empty property list and goes to the table without property buffers).
struct LoadedEdge {
  EdgeRecord record;
  storage::RecordLocation location;
  bool bare = false;
};

// A list in pieces, in order. The parallel decoding of a load makes one
// piece per share of its work, and the rebuild releases each piece as soon
// as it has moved the records out, so the list and the finished tables are
// never both whole in memory.
template <typename T>
using RecordChunks = std::vector<std::vector<T>>;

// Everything a database file stores. The caller has checked what the store
// relies on: node, relationship and end-node ids below GraphStore::kIdLimit,
// label and type ids below names.size(), property lists validated with key
// ids below names.size(), both counters at most kIdLimit, and fewer than
// 2^32 - 1 names.
struct RebuildInput {
  RecordChunks<LoadedNode> nodes;
  RecordChunks<LoadedEdge> edges;
  // The interner's names; name i has id i.
  std::vector<std::string> names;
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  // Node property indexes: name, label, property key.
  std::vector<storage::IndexDef> index_defs;
  // Kind "unique" makes a unique constraint, any other text an existence
  // constraint.
  std::vector<storage::ConstraintDef> constraint_defs;
  // Relationship indexes: name, type, property key (empty: type-only).
  std::vector<storage::IndexDef> edge_index_defs;
  std::optional<GraphStats> stats;
};

using NodeLocations = IdMap<NodeId, storage::RecordLocation>;
using EdgeLocations = IdMap<EdgeId, storage::RecordLocation>;

struct Rebuilt {
  GraphStore store;
  // One entry per stored id: where its record lies.
  NodeLocations node_locations;
  EdgeLocations edge_locations;
};

}  // namespace core::graph
