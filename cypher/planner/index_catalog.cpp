/*
 * Turns a graph's index definitions, which hold ids, into a set of name pairs that lookups probe
 * with string views, without building strings.
 */
#include "cypher/planner/index_catalog.h"

#include "core/graph/graph_access.h"
#include "core/interner.h"
#include "core/str_hash.h"
#include "cypher/value_map.h"

namespace cypher::planner {

// The seed is drawn once and kept in the set's hasher, so every insert and lookup hashes alike.
IndexCatalog::IndexCatalog() : entries_(0, Hash{NameHash().seed}) {}

size_t IndexCatalog::Hash::operator()(const EntryView& e) const {
  // The label's hash seeds the property's, so swapping the two names gives a different hash input.
  const uint64_t h = core::seeded_str_hash(e.label, seed);
  return core::seeded_str_hash(e.property, h);
}

bool IndexCatalog::insert(std::string label, std::string property) {
  return entries_.insert(Entry{std::move(label), std::move(property)}).second;
}

bool IndexCatalog::contains(std::string_view label, std::string_view property) const {
  if (entries_.empty()) return false;
  return entries_.find(EntryView{label, property}) != entries_.end();
}

IndexCatalog index_catalog(const core::graph::GraphAccess& graph) {
  // Held locally so the definitions stay alive while their names are copied.
  const std::shared_ptr<const core::graph::NodeIndexDefs> indexes = graph.node_indexes();
  return index_catalog(*indexes, graph.interner());
}

IndexCatalog index_catalog(const core::graph::NodeIndexDefs& indexes, const core::Interner& names) {
  IndexCatalog catalog;
  const uint32_t count = names.size();
  for (const core::graph::NodeIndexDef& index : indexes) {
    if (index.label >= count || index.key >= count) continue;
    catalog.insert(std::string(names.name_of(index.label)), std::string(names.name_of(index.key)));
  }
  return catalog;
}

}  // namespace cypher::planner
