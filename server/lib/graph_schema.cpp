/*
 * Collects names, first value types and index entry counts by walking a graph's records. The
 * callbacks gather interned ids in sets and maps, and the names are looked up and sorted only once
 * a walk is over. read_schema fills its key map and both Samples in one pass over nodes and one
 * over edges, while the name lists and the index counts each walk for themselves.
 */
#include "server/lib/graph_schema.h"

#include <algorithm>

#include "core/graph/id_hash.h"
#include "core/graph/index_key.h"

namespace server::lib {

namespace {

using core::graph::GraphAccess;
using core::graph::IdMap;
using core::graph::IdSet;
using KeyTypes = IdMap<uint32_t, std::string_view>;

// Calls fn in the order all_node_ids lists the nodes, and that order decides which value counts as
// the first met.
template <typename Fn>
void for_each_node(const GraphAccess& graph, Fn&& fn) {
  for (const auto id : graph.all_node_ids())
    if (auto node = graph.get_node(id)) fn(**node);
}

template <typename Fn>
void for_each_edge(const GraphAccess& graph, Fn&& fn) {
  for (const auto id : graph.all_edge_ids())
    if (auto edge = graph.get_edge(id)) fn(**edge);
}

std::vector<std::string> sorted_names(const core::Interner& interner, const IdSet<uint32_t>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const uint32_t id : ids) names.emplace_back(interner.name_of(id));
  std::ranges::sort(names);
  return names;
}

// Records the type of each key of the list not met before; a list that
// stops decoding is read up to its defect.
void note_first_types(const core::graph::CompactProps& props, KeyTypes& types) {
  // A key first met with an Integer stays Integer when a later record holds a String, as
  // try_emplace leaves an existing entry alone. The stored view outlives the value, so type_name
  // must return text that the value does not own.
  if (props.empty()) return;
  (void)props.for_each(
      [&](uint32_t key, core::PropertyValue&& value) { types.try_emplace(key, value.type_name()); });
}

std::vector<KeyType> named(const core::Interner& interner, const KeyTypes& types) {
  std::vector<KeyType> out;
  out.reserve(types.size());
  for (const auto& [key, type] : types) out.emplace_back(std::string(interner.name_of(key)), type);
  std::ranges::sort(out, {}, &KeyType::first);
  return out;
}

// The keys of the first kSampleSize members of each label (type), and so
// the labels (types) themselves.
struct Samples {
  struct Sample {
    size_t members = 0;
    KeyTypes types;
  };
  IdMap<uint32_t, Sample> by_id;

  void add(uint32_t id, const core::graph::CompactProps& props) {
    // Makes the entry even for a record without properties, so names lists its label or type too.
    Sample& sample = by_id[id];
    // Compares the count before this record, so members 0 to kSampleSize - 1 are sampled. A record
    // without properties uses up one of these turns as well.
    if (sample.members++ < kSampleSize) note_first_types(props, sample.types);
  }

  [[nodiscard]] std::vector<core::graph::SchemaItem> items(const core::Interner& interner) const {
    std::vector<core::graph::SchemaItem> out;
    out.reserve(by_id.size());
    for (const auto& [id, sample] : by_id)
      out.push_back(
          core::graph::SchemaItem{std::string(interner.name_of(id)), named(interner, sample.types)});
    std::ranges::sort(out, {}, &core::graph::SchemaItem::name);
    return out;
  }

  [[nodiscard]] std::vector<std::string> names(const core::Interner& interner) const {
    std::vector<std::string> out;
    out.reserve(by_id.size());
    for (const auto& [id, sample] : by_id) out.emplace_back(interner.name_of(id));
    std::ranges::sort(out);
    return out;
  }
};

}  // namespace

std::vector<std::string> label_names(const GraphAccess& graph) {
  IdSet<uint32_t> ids;
  for_each_node(graph, [&](const core::graph::NodeRecord& node) {
    ids.insert(node.labels.begin(), node.labels.end());
  });
  return sorted_names(graph.interner(), ids);
}

std::vector<std::string> relationship_type_names(const GraphAccess& graph) {
  IdSet<uint32_t> ids;
  for_each_edge(graph, [&](const core::graph::EdgeRecord& edge) { ids.insert(edge.edge_type); });
  return sorted_names(graph.interner(), ids);
}

std::vector<std::string> property_key_names(const GraphAccess& graph) {
  IdSet<uint32_t> ids;
  // Nodes and edges feed the same set, so a key used by both comes out once.
  const auto add = [&](uint32_t key) { ids.insert(key); };
  for_each_node(graph, [&](const core::graph::NodeRecord& node) { (void)node.properties.for_each_key(add); });
  for_each_edge(graph, [&](const core::graph::EdgeRecord& edge) { (void)edge.properties.for_each_key(add); });
  return sorted_names(graph.interner(), ids);
}

IndexEntryCounts index_entry_counts(const GraphAccess& graph, const core::graph::NodeIndexDefs* node_defs,
                                    const core::graph::EdgeIndexDefs* edge_defs) {
  IndexEntryCounts out;
  // A null definition list gives an empty vector, and the size checks below then keep the null
  // pointer from being read.
  out.node.assign(node_defs ? node_defs->size() : 0, 0);
  out.edge.assign(edge_defs ? edge_defs->size() : 0, 0);
  // Counted in the snapshot rather than read from the live index trees, so
  // the numbers agree with what the snapshot's lookups list.
  const auto indexable = [](const std::optional<core::PropertyValue>& v) {
    // An absent property and a value that IndexKey cannot represent both count as no entry.
    return v.has_value() && core::graph::IndexKey::from_value(*v).has_value();
  };
  if (!out.node.empty()) {
    for_each_node(graph, [&](const core::graph::NodeRecord& node) {
      for (size_t i = 0; i < out.node.size(); ++i) {
        const core::graph::NodeIndexDef& def = (*node_defs)[i];
        // One node can raise several counts: with indexes on A(x) and B(x), a node labelled A and
        // B with an indexable x adds one to each.
        if (node.has_label(def.label) && indexable(node.properties.get(def.key))) ++out.node[i];
      }
    });
  }
  // Indexes without a key stay at 0, so the walk over the edges is spared unless some definition
  // has one.
  const bool edge_property_index =
      edge_defs && std::ranges::any_of(*edge_defs, [](const auto& def) { return def.key.has_value(); });
  if (edge_property_index) {
    for_each_edge(graph, [&](const core::graph::EdgeRecord& edge) {
      for (size_t i = 0; i < out.edge.size(); ++i) {
        const core::graph::EdgeIndexDef& def = (*edge_defs)[i];
        if (def.key && def.rel_type == edge.edge_type && indexable(edge.properties.get(*def.key)))
          ++out.edge[i];
      }
    });
  }
  return out;
}

GraphSchema read_schema(const GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  // Shared by both walks, so a key that is Integer on a node and String on an edge is reported as
  // Integer.
  KeyTypes keys;
  Samples labels;
  Samples types;
  for_each_node(graph, [&](const core::graph::NodeRecord& node) {
    note_first_types(node.properties, keys);
    // A node with two labels counts as a member of each and uses up a sample turn in both.
    for (const uint32_t label : node.labels) labels.add(label, node.properties);
  });
  for_each_edge(graph, [&](const core::graph::EdgeRecord& edge) {
    note_first_types(edge.properties, keys);
    types.add(edge.edge_type, edge.properties);
  });
  return GraphSchema{
      .labels = labels.names(interner),
      .relationship_types = types.names(interner),
      .property_keys = named(interner, keys),
      .label_details = labels.items(interner),
      .relationship_type_details = types.items(interner),
  };
}

}  // namespace server::lib
