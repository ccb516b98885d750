/*
 * Finds, one label or relationship type per call, which property keys its members hold and with
 * what type of value. A GraphStore method copies the ids of the current sets into a
 * SchemaSampling; each next() then takes one id, looks up its set in the store, reads the first
 * members' records and turns the key ids it met into sorted names. Nothing is sampled before
 * next() is called, and the store is read again on each call, so it has to outlive the sequence.
 */
#include "core/graph/schema_sampling.h"

#include <algorithm>

#include "core/graph/store.h"

namespace core::graph {

namespace {

// Records the type of each key of the list not seen before.
void sample(const CompactProps& props, IdMap<uint32_t, std::string_view>& types) {
  if (props.empty()) return;
  // try_emplace keeps the type seen first for a key. The view stays in the map after the value is
  // gone, so type_name() must not return text held by the value itself.
  props.for_each([&](uint32_t key, PropertyValue&& value) { types.try_emplace(key, value.type_name()); });
}

template <typename Members, typename F>
void first_members(const Members& members, F&& fn) {
  size_t visited = 0;
  for (const auto id : members) {
    // Stops after 200 calls of fn. A member for which fn finds no record still uses up one of
    // them.
    if (visited++ == SchemaSampling::kSampleSize) break;
    fn(id);
  }
}

}  // namespace

std::optional<SchemaItem> SchemaSampling::next() {
  if (next_ == ids_.size()) return std::nullopt;
  const uint32_t id = ids_[next_++];
  IdMap<uint32_t, std::string_view> types;
  switch (kind_) {
    case Kind::Labels:
      if (const auto members = store_->label_sets().find(id); members != store_->label_sets().end())
        first_members(members->second, [&](NodeId node) {
          if (const auto it = store_->nodes().find(node); it != store_->nodes().end())
            sample(it->second.properties, types);
        });
      break;
    case Kind::Types:
      // Relationships without properties are in the other table: nothing to
      // sample, like a missing one.
      if (const auto members = store_->type_sets().find(id); members != store_->type_sets().end())
        first_members(members->second, [&](EdgeId edge) {
          if (const auto it = store_->edges().find(edge); it != store_->edges().end())
            sample(it->second.properties, types);
        });
      break;
  }
  SchemaItem item{std::string(store_->interner().name_of(id)), {}};
  item.properties.reserve(types.size());
  for (const auto& [key, type] : types)
    item.properties.emplace_back(std::string(store_->interner().name_of(key)), type);
  // The map is keyed by id, so its order says nothing about the names.
  std::sort(item.properties.begin(), item.properties.end());
  return item;
}

SchemaSampling GraphStore::label_properties() const {
  std::vector<uint32_t> ids;
  ids.reserve(label_sets_.size());
  for (const auto& [label, members] : label_sets_) ids.push_back(label);
  return SchemaSampling(*this, SchemaSampling::Kind::Labels, std::move(ids));
}

SchemaSampling GraphStore::edge_type_properties() const {
  std::vector<uint32_t> ids;
  ids.reserve(type_sets_.size());
  for (const auto& [type, members] : type_sets_) ids.push_back(type);
  return SchemaSampling(*this, SchemaSampling::Kind::Types, std::move(ids));
}

}  // namespace core::graph
