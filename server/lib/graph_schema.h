#pragma once

// What a database's schema is, read from one snapshot of its graph: the
// labels and relationship types in use, the property keys with the kind of
// value first found for each, the keys sampled per label and per type, and
// how many entries each property index holds. Shared by the Bolt session's
// own statements (db.labels, SHOW INDEX INFO, ...) and GET /api/schema, so
// both give the same names and counts.
//
// `graph` must be a snapshot (a read transaction): the records are walked
// one by one, and on the live store a writer could change them between two
// reads. Every function walks the snapshot's records in the store's own
// order, nodes before relationships; a record that vanished between the
// listing of ids and its fetch is skipped. They block for as long as the
// walk takes: call them off the I/O threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/graph/schema_sampling.h"

namespace server::lib {

// Names carried by at least one node (relationship, stored property), in
// ascending byte order, each once.
[[nodiscard]] std::vector<std::string> label_names(const core::graph::GraphAccess& graph);
[[nodiscard]] std::vector<std::string> relationship_type_names(const core::graph::GraphAccess& graph);
[[nodiscard]] std::vector<std::string> property_key_names(const core::graph::GraphAccess& graph);

// The entries of each property index: the records that carry its label
// (type) and a value of its key that an index holds. node[i] belongs to
// (*graph.node_indexes())[i] and edge[i] to (*graph.edge_indexes())[i]; a
// type-only index counts 0. The definitions are those the caller read from
// the same snapshot.
struct IndexEntryCounts {
  std::vector<int64_t> node;
  std::vector<int64_t> edge;
};
[[nodiscard]] IndexEntryCounts index_entry_counts(const core::graph::GraphAccess& graph,
                                                  const core::graph::NodeIndexDefs* node_defs,
                                                  const core::graph::EdgeIndexDefs* edge_defs);

// (key name, type name of the stored value: "Integer", "String", ...).
using KeyType = std::pair<std::string, std::string_view>;

struct GraphSchema {
  std::vector<std::string> labels;
  std::vector<std::string> relationship_types;
  // Every key of a node or relationship with the type of the first value
  // met (nodes first), by name. A key holding values of several kinds is
  // not reported as mixed. A property list that stops decoding is read up
  // to its defect.
  std::vector<KeyType> property_keys;
  // Per label (type), by name: the keys of its first kSampleSize members
  // in store order, each with the type of the first value met among them.
  // A key held only by later members is missing here, though property_keys
  // lists it.
  std::vector<core::graph::SchemaItem> label_details;
  std::vector<core::graph::SchemaItem> relationship_type_details;
};

inline constexpr size_t kSampleSize = core::graph::SchemaSampling::kSampleSize;

// One walk over the nodes and one over the relationships.
[[nodiscard]] GraphSchema read_schema(const core::graph::GraphAccess& graph);

}  // namespace server::lib
