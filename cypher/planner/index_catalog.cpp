#include "cypher/planner/index_catalog.h"

#include "core/interner.h"
#include "core/str_hash.h"
#include "cypher/frame/value_map.h"

namespace cypher::planner {

IndexCatalog::IndexCatalog() : entries_(0, Hash{frame::NameHash().seed}) {}

size_t IndexCatalog::Hash::operator()(const EntryView& e) const {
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

IndexCatalog index_catalog(const IndexCatalogSource& graph) {
  IndexCatalog catalog;
  const core::Interner& names = graph.interner();
  for (const NodeIndexKey& key : graph.node_index_keys()) {
    if (key.label_id >= names.size() || key.property_key_id >= names.size()) continue;
    catalog.insert(std::string(names.name_of(key.label_id)), std::string(names.name_of(key.property_key_id)));
  }
  return catalog;
}

}  // namespace cypher::planner
