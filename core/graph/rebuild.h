#pragma once

// Building a store from stored records (the load of a database file). The
// records arrive in stored order, piece by piece, and go straight into the tables (a load decodes the
// next pieces meanwhile), so the decoded lists and the finished tables are
// never both whole in memory. What derives from the tables (adjacency,
// label and type sets, indexes, constraints, the memory estimate) is built
// at the end, in parallel.
//
// Of two records with one id the later wins, in every structure. Where the
// records came from is the caller's business: nothing here knows a file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/constraint.h"
#include "core/graph/id_hash.h"
#include "core/graph/records.h"
#include "core/graph/stats.h"
#include "core/graph/store.h"
#include "core/ids.h"

namespace core::graph {

// A relationship as stored: with properties, or bare (its record then has
// an empty property list and goes to the table without property buffers).
struct LoadedEdge {
  EdgeRecord record;
  bool bare = false;
};

// A list in pieces, in order.
template <typename T>
using RecordChunks = std::vector<std::vector<T>>;

// Definitions by the names they were stored under.
struct NamedNodeIndex {
  std::string name;
  std::string label;
  std::string key;
};
struct NamedEdgeIndex {
  std::string name;
  std::string type;
  std::optional<std::string> key;  // none: a type-only index
};
struct NamedConstraint {
  std::string name;
  std::string label;
  std::string key;
  ConstraintKind kind = ConstraintKind::Exists;
};

// The definitions and statistics that come with the records.
struct StoredSchema {
  std::vector<NamedNodeIndex> node_indexes;
  std::vector<NamedConstraint> constraints;
  std::vector<NamedEdgeIndex> edge_indexes;
  std::optional<GraphStats> stats;
};

// Everything GraphStore::rebuild_derived builds a store from.
struct RebuildInput {
  RecordChunks<NodeRecord> nodes;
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

  void add_nodes(std::vector<NodeRecord> piece);
  void add_edges(std::vector<LoadedEdge> piece);
  // The same with the records moved out of a piece the caller keeps, so
  // that its room serves the next piece instead of fresh pages.
  void add_nodes(std::span<NodeRecord> piece);
  void add_edges(std::span<LoadedEdge> piece);

  // The label sets, presence bits, node indexes and constraints: what needs
  // every node and nothing of the relationships. A definition that no
  // longer fits the data is dropped.
  void finish_nodes(std::span<const NamedNodeIndex> indexes, std::span<const NamedConstraint> constraints);
  // The adjacency, type sets, relationship indexes, the property keys in
  // use, the memory estimate and the id counters. `repeated` names every
  // relationship id that came more than once, with whether its last record
  // was bare: that record stays, whichever table an earlier one went to.
  // The store reports no pending change.
  [[nodiscard]] GraphStore finish(std::span<const NamedEdgeIndex> indexes, std::optional<GraphStats> stats,
                                  const IdMap<EdgeId, bool>& repeated);

 private:
  GraphStore store_;
  uint64_t stored_next_node_id_;
  uint64_t stored_next_edge_id_;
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
