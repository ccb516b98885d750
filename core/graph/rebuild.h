#pragma once

// Building the store of a loaded database file. The records arrive in file
// order, piece by piece, and go straight into the tables (a load decodes the
// next pieces meanwhile), so the decoded lists and the finished tables are
// never both whole in memory. What derives from the tables (adjacency,
// label and type sets, indexes, constraints, the memory estimate) is built
// at the end, in parallel.
//
// Of two records with one id the later wins, in every structure.

#include <cstdint>
#include <optional>
#include <span>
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

// A list in pieces, in order.
template <typename T>
using RecordChunks = std::vector<std::vector<T>>;

using NodeLocations = IdMap<NodeId, storage::RecordLocation>;
using EdgeLocations = IdMap<EdgeId, storage::RecordLocation>;

struct Rebuilt {
  GraphStore store;
  // One entry per stored id: where its record lies.
  NodeLocations node_locations;
  EdgeLocations edge_locations;
};

// The catalog's definitions and statistics.
struct StoredSchema {
  // Node property indexes: name, label, property key.
  std::vector<storage::IndexDef> index_defs;
  // Kind "unique" makes a unique constraint, any other text an existence
  // constraint.
  std::vector<storage::ConstraintDef> constraint_defs;
  // Relationship indexes: name, type, property key (empty: type-only).
  std::vector<storage::IndexDef> edge_index_defs;
  std::optional<GraphStats> stats;
};

// Everything a database file stores, for GraphStore::rebuild_derived.
struct RebuildInput {
  RecordChunks<LoadedNode> nodes;
  RecordChunks<LoadedEdge> edges;
  // The interner's names; name i has id i.
  std::vector<std::string> names;
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  StoredSchema schema;
};

// The caller checks what the store relies on: node, relationship and
// end-node ids below GraphStore::kIdLimit, label and type ids below the
// number of names, property lists validated with key ids below it, both
// counters at most kIdLimit, fewer than 2^32 - 1 names and fewer than 2^32
// relationships.
//
// Use: add_nodes for every piece of nodes, then finish_nodes; add_edges for
// every piece of relationships (before, after or while finish_nodes runs on
// another thread); then finish. One thread at a time per side.
class StoreBuilder {
 public:
  // Room for the given numbers of records (hints; more may come).
  StoreBuilder(std::vector<std::string> names, uint64_t next_node_id, uint64_t next_edge_id,
               size_t nodes_hint, size_t edges_hint);

  void add_nodes(std::vector<LoadedNode> piece);
  void add_edges(std::vector<LoadedEdge> piece);

  // The label sets, presence bits, node indexes and constraints: what needs
  // every node and nothing of the relationships. A definition that no
  // longer fits the data is dropped.
  void finish_nodes(std::span<const storage::IndexDef> index_defs,
                    std::span<const storage::ConstraintDef> constraint_defs);
  // The adjacency, type sets, relationship indexes, the property keys in
  // use, the memory estimate and the id counters. The store reports no
  // pending change.
  [[nodiscard]] Rebuilt finish(std::span<const storage::IndexDef> edge_index_defs,
                               std::optional<GraphStats> stats);

 private:
  Rebuilt out_;
  uint64_t stored_next_node_id_;
  uint64_t stored_next_edge_id_;
  // Relationship ids stored more than once, with whether the latest record
  // of each is bare.
  IdMap<EdgeId, bool> repeated_edges_;
  IdSet<uint32_t> node_keys_;
  uint64_t node_bytes_ = 0;
  uint64_t node_end_ = 0;  // highest node id + 1
  // Relationships per end node (below count_bound_) and per type, counted
  // as they arrive so that finish() sizes the adjacency and the type sets
  // without a pass of its own. Exact only while no id repeats.
  uint64_t count_bound_;
  std::vector<uint32_t> out_counts_;
  std::vector<uint32_t> in_counts_;
  std::vector<uint64_t> type_counts_;
};

}  // namespace core::graph
