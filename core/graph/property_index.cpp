/*
 * Keeps ids sorted under their index keys, and finds an index either by its id pair or by its
 * name. Changes to the entries adjust a running total beside the map, so reading the total needs
 * no walk over the lists. In both registries a name leads to the ids that locate the index in a
 * second map, so insert and erase have to change the two maps together. Pointers handed out lead
 * into the maps and should not be kept across a change.
 */
#include "core/graph/property_index.h"

#include <algorithm>

#include "core/util/assert.h"

namespace core::graph {

void IndexEntries::add(IndexKey key, uint64_t id) {
  // An id is not checked against the list: adding it twice under one key lists and counts it
  // twice.
  map_.try_emplace(std::move(key)).first->second.push_back(id);
  ++id_count_;
}

void IndexEntries::add_last(IndexKey key, uint64_t id) {
  if (!map_.empty()) {
    auto& [last_key, ids] = *std::prev(map_.end());
    ASSERT(!IndexKeyLess()(key, last_key));
    // Neither key is below the other here, so they are equal and the id joins the last list.
    if (!IndexKeyLess()(last_key, key)) {
      ids.push_back(id);
      ++id_count_;
      return;
    }
  }
  // The end hint is right because the key is above the last one, or the map is empty.
  map_.try_emplace(map_.end(), std::move(key))->second.push_back(id);
  ++id_count_;
}

void IndexEntries::remove(const IndexKey& key, uint64_t id) {
  const auto it = map_.find(key);
  if (it == map_.end()) return;
  IdList& ids = it->second;
  const size_t before = ids.size();
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  // Removing 7 from {7, 9, 7} leaves {9} and lowers the total by 2.
  id_count_ -= before - ids.size();
  if (ids.empty()) map_.erase(it);
}

const IdList* IndexEntries::find(const IndexKey& key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

const NodeIndex* NodeIndexSet::find(uint32_t label, uint32_t key) const {
  const auto it = by_pair_.find(IdPair{label, key});
  return it == by_pair_.end() ? nullptr : &it->second;
}

NodeIndex* NodeIndexSet::find(uint32_t label, uint32_t key) {
  const auto it = by_pair_.find(IdPair{label, key});
  return it == by_pair_.end() ? nullptr : &it->second;
}

std::optional<IdPair> NodeIndexSet::find_name(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

NodeIndex& NodeIndexSet::insert(std::string name, uint32_t label, uint32_t key) {
  const IdPair pair{label, key};
  // The name is copied here because the index itself takes the original below.
  const bool fresh_name = by_name_.emplace(name, pair).second;
  auto [it, fresh_pair] = by_pair_.try_emplace(pair);
  VERIFY(fresh_name && fresh_pair);
  it->second.name = std::move(name);
  it->second.label = label;
  it->second.key = key;
  return it->second;
}

bool NodeIndexSet::erase(std::string_view name) {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  // The pair is read from the name entry, so that entry has to go last.
  by_pair_.erase(it->second);
  by_name_.erase(it);
  return true;
}

const EdgeIndex* EdgeIndexSet::find(uint32_t rel_type, uint32_t key) const {
  const auto it = by_pair_.find(IdPair{rel_type, key});
  return it == by_pair_.end() ? nullptr : &it->second;
}

EdgeIndex* EdgeIndexSet::find(uint32_t rel_type, uint32_t key) {
  const auto it = by_pair_.find(IdPair{rel_type, key});
  return it == by_pair_.end() ? nullptr : &it->second;
}

std::optional<EdgeIndexSet::NameEntry> EdgeIndexSet::find_name(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

EdgeIndex& EdgeIndexSet::insert(std::string name, uint32_t rel_type, uint32_t key) {
  const bool fresh_name = by_name_.emplace(name, NameEntry{Kind::Property, rel_type, key}).second;
  auto [it, fresh_pair] = by_pair_.try_emplace(IdPair{rel_type, key});
  VERIFY(fresh_name && fresh_pair);
  it->second.name = std::move(name);
  it->second.property = key;
  it->second.rel_type = rel_type;
  return it->second;
}

void EdgeIndexSet::insert_type_only(std::string name, uint32_t rel_type) {
  // The 0 only fills the key field; the kind tells readers to ignore it.
  const bool fresh_name = by_name_.emplace(name, NameEntry{Kind::TypeOnly, rel_type, 0}).second;
  const bool fresh_type = type_only_.emplace(rel_type, std::move(name)).second;
  VERIFY(fresh_name && fresh_type);
}

bool EdgeIndexSet::erase(std::string_view name) {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  // The kind picks the map that holds the rest of the definition.
  const NameEntry entry = it->second;
  switch (entry.kind) {
    case Kind::Property:
      by_pair_.erase(IdPair{entry.rel_type, entry.key});
      break;
    case Kind::TypeOnly:
      type_only_.erase(entry.rel_type);
      break;
  }
  by_name_.erase(it);
  return true;
}

}  // namespace core::graph
