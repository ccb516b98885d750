// GraphStore: creating, dropping, maintaining and reading property indexes.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::graph {

namespace {

// Keeps property indexes on nodes and edges in step with the stored records and answers lookups
// from them. Creating an index registers it, replaces the shared definition list, raises
// index_version_ and fills the entries from the records that already carry the label or type.
// Later changes take one of two paths: the index and unindex calls read the record as it is stored
// at that moment, while reindex_properties compares old and new property lists and moves only what
// differs. The node paths maintain unique_entries_ as well, which exact node lookups fall back on.
StorageError index_error(std::string text) { return StorageError::IndexError{std::move(text)}; }

// A definition list with one more entry, or with the named one removed.
template <typename Def>
std::shared_ptr<const std::vector<Def>> with_def(const std::shared_ptr<const std::vector<Def>>& defs,
                                                 Def def) {
  // The list is copied, changed and returned as a new object, so anyone still holding the old
  // pointer keeps seeing the list as it was.
  auto next = std::make_shared<std::vector<Def>>(*defs);
  next->push_back(std::move(def));
  return next;
}

template <typename Def>
std::shared_ptr<const std::vector<Def>> without_def(const std::shared_ptr<const std::vector<Def>>& defs,
                                                    std::string_view name) {
  auto next = std::make_shared<std::vector<Def>>(*defs);
  // A name that is not in the list leaves an equal copy; the callers erase from the index set
  // first and stop there if the name is unknown.
  std::erase_if(*next, [&](const Def& d) { return d.name == name; });
  return next;
}

void change_entries(IndexEntries& entries, const IndexKey& key, uint64_t id, bool add) {
  if (add)
    entries.add(key, id);
  else
    entries.remove(key, id);
}

// Copies the raw ids, in list order, into a vector of their own, so a lookup result does not
// change when the index entries do.
template <typename Id>
std::vector<Id> to_ids(const IdList& list) {
  std::vector<Id> out;
  out.reserve(list.size());
  for (uint64_t id : list) out.push_back(Id{id});
  return out;
}

}  // namespace

std::vector<std::pair<uint32_t, IndexKey>> GraphStore::indexable_properties(const CompactProps& props) {
  std::vector<std::pair<uint32_t, IndexKey>> out;
  props.for_each([&](uint32_t key, PropertyValue&& value) {
    // A value for which from_value yields no key is left out, so the result can be shorter than
    // the property list, or empty.
    if (std::optional<IndexKey> k = IndexKey::from_value(value)) out.emplace_back(key, std::move(*k));
  });
  return out;
}

StorageResult<void> GraphStore::create_index(std::string_view name, std::string_view label,
                                             std::string_view property) {
  const std::array<std::string_view, 2> names{label, property};
  TRY(check_names(names));
  const uint32_t l = interner_->intern(label);
  const uint32_t k = interner_->intern(property);
  // Both names are interned by now, so the schema is noted before the duplicate checks and also
  // when one of them fails.
  note_schema();
  if (node_indexes_.find_name(name))
    return std::unexpected(index_error(fmt::format("index '{}' already exists", name)));
  if (node_indexes_.find(l, k))
    return std::unexpected(index_error("an index already exists for that label/property combination"));
  // The fill below writes through this reference, so nothing may be inserted into or erased from
  // node_indexes_ until the loop has ended.
  NodeIndex& index = node_indexes_.insert(std::string(name), l, k);
  node_index_defs_ = with_def(node_index_defs_, NodeIndexDef{std::string(name), l, k});
  ++index_version_;
  if (const auto members = label_sets_.find(l); members != label_sets_.end()) {
    // The loop walks its own copy of the ids, not the live label set.
    const std::vector<NodeId> ids(members->second.begin(), members->second.end());
    for (const NodeId id : ids) {
      const auto node = nodes_.find(id);
      if (node == nodes_.end()) continue;
      const std::optional<PropertyValue> value = node->second.properties.get(k);
      if (!value) continue;
      // Nodes with equal values share one key and its id list; unlike a unique constraint,
      // duplicates are no error here. A node whose value has no key is left out, so an index need
      // not cover every node of the label.
      if (std::optional<IndexKey> key = IndexKey::from_value(*value))
        index.entries.add(std::move(*key), id.value);
    }
  }
  return {};
}

StorageResult<void> GraphStore::drop_index(std::string_view name) {
  // An unknown name returns before the definition list or index_version_ is touched, so a failed
  // drop changes nothing.
  if (!node_indexes_.erase(name))
    return std::unexpected(index_error(fmt::format("index '{}' not found", name)));
  node_index_defs_ = without_def(node_index_defs_, name);
  ++index_version_;
  // The catalog changed: without the flag a checkpoint would not write the
  // drop, and the index would come back at the next load.
  note_schema();
  return {};
}

StorageResult<void> GraphStore::create_edge_index(std::string_view name, std::string_view type,
                                                  std::optional<std::string_view> property) {
  const std::array<std::string_view, 2> names{type, property.value_or(std::string_view())};
  // Without a property the second slot holds only an empty placeholder, and first(1) keeps it away
  // from the name check.
  TRY(check_names(std::span(names).first(property ? 2 : 1)));
  const uint32_t t = interner_->intern(type);
  const std::optional<uint32_t> k =
      property ? std::optional<uint32_t>(interner_->intern(*property)) : std::nullopt;
  note_schema();
  if (edge_indexes_.find_name(name))
    return std::unexpected(index_error(fmt::format("edge index '{}' already exists", name)));
  // A type-only index holds no property values, so it is complete once registered and this branch
  // returns without the fill below. It may stand beside property indexes on the same type, because
  // each branch checks for duplicates of its own form only.
  if (!k) {
    if (edge_indexes_.has_type_only(t))
      return std::unexpected(index_error("an edge type-only index already exists for that type"));
    edge_indexes_.insert_type_only(std::string(name), t);
    edge_index_defs_ = with_def(edge_index_defs_, EdgeIndexDef{std::string(name), t, std::nullopt});
    ++index_version_;
    return {};
  }
  if (edge_indexes_.find(t, *k))
    return std::unexpected(index_error("an edge index already exists for that type/property combination"));
  EdgeIndex& index = edge_indexes_.insert(std::string(name), t, *k);
  edge_index_defs_ = with_def(edge_index_defs_, EdgeIndexDef{std::string(name), t, k});
  ++index_version_;
  if (const auto members = type_sets_.find(t); members != type_sets_.end()) {
    const std::vector<EdgeId> ids(members->second.begin(), members->second.end());
    for (const EdgeId id : ids) {
      const auto edge = edges_.find(id);
      if (edge == edges_.end()) continue;  // bare relationships have nothing to index
      const std::optional<PropertyValue> value = edge->second.properties.get(*k);
      if (!value) continue;
      if (std::optional<IndexKey> key = IndexKey::from_value(*value))
        index.entries.add(std::move(*key), id.value);
    }
  }
  return {};
}

// Handles both forms of edge index, since the name alone selects what is erased.
StorageResult<void> GraphStore::drop_edge_index(std::string_view name) {
  if (!edge_indexes_.erase(name))
    return std::unexpected(index_error(fmt::format("edge index '{}' not found", name)));
  edge_index_defs_ = without_def(edge_index_defs_, name);
  ++index_version_;
  note_schema();
  return {};
}

// The two kinds of empty answer differ: nullopt means that no index or unique constraint covers
// the pair, so the caller has learned nothing about the data, while an empty vector means that the
// pair is covered and no node has this key.
std::optional<std::vector<NodeId>> GraphStore::node_index_lookup(std::string_view label,
                                                                 std::string_view property,
                                                                 const IndexKey& key) const {
  // lookup, unlike intern, adds no name, which keeps this method const. A name without an id
  // cannot belong to an index, because creating one interns both names.
  const std::optional<uint32_t> l = interner_->lookup(label);
  const std::optional<uint32_t> k = interner_->lookup(property);
  if (!l || !k) return std::nullopt;
  const IndexEntries* entries = nullptr;
  // A property index is preferred; failing that, the entries kept for a unique constraint on the
  // same pair serve just as well, as they have the same type and are maintained by the same calls.
  if (const NodeIndex* index = node_indexes_.find(*l, *k))
    entries = &index->entries;
  else if (const auto unique = unique_entries_.find(IdPair{*l, *k}); unique != unique_entries_.end())
    entries = &unique->second;
  if (!entries) return std::nullopt;
  const IdList* ids = entries->find(key);
  if (!ids) return std::vector<NodeId>();
  return to_ids<NodeId>(*ids);
}

// Follows the node lookup's contract, nullopt for no index and an empty vector for no match, but
// has no constraint entries to fall back on.
std::optional<std::vector<EdgeId>> GraphStore::edge_index_lookup(std::string_view type,
                                                                 std::string_view property,
                                                                 const IndexKey& key) const {
  const std::optional<uint32_t> t = interner_->lookup(type);
  const std::optional<uint32_t> k = interner_->lookup(property);
  if (!t || !k) return std::nullopt;
  const EdgeIndex* index = edge_indexes_.find(*t, *k);
  if (!index) return std::nullopt;
  const IdList* ids = index->entries.find(key);
  if (!ids) return std::vector<EdgeId>();
  return to_ids<EdgeId>(*ids);
}

// Needs a real property index: a pair covered only by a unique constraint gives nullopt here,
// although node_index_lookup would answer for it.
std::optional<std::vector<NodeId>> GraphStore::node_index_range(std::string_view label,
                                                                std::string_view property,
                                                                const RangeBound& lower,
                                                                const RangeBound& upper) const {
  const std::optional<uint32_t> l = interner_->lookup(label);
  const std::optional<uint32_t> k = interner_->lookup(property);
  if (!l || !k) return std::nullopt;
  const NodeIndex* index = node_indexes_.find(*l, *k);
  if (!index) return std::nullopt;
  std::vector<NodeId> out;
  index->entries.for_range(lower, upper, [&](const IndexKey&, const IdList& ids) {
    for (uint64_t id : ids) out.push_back(NodeId{id});
  });
  return out;
}

// Puts saved definition lists back where they describe the same definitions as the current ones,
// perhaps in another order. For example, dropping index a from the list a, b and creating it again
// gives b, a; with a saved list of a, b the first order returns. Each of the three lists is judged
// separately, and one that differs in content stays as it is.
void GraphStore::restore_definition_order(const Definitions& saved) {
  const auto same_node_indexes = [&] {
    if (saved.node_indexes->size() != node_indexes_.size()) return false;
    return std::all_of(saved.node_indexes->begin(), saved.node_indexes->end(), [&](const NodeIndexDef& d) {
      // A name that no longer exists compares unequal, as does one that now stands for another
      // label and property.
      return node_indexes_.find_name(d.name) == IdPair{d.label, d.key};
    });
  };
  const auto same_constraints = [&] {
    const std::vector<Constraint>& list = saved.constraints->list();
    if (list.size() != constraints_->list().size()) return false;
    return std::all_of(list.begin(), list.end(), [&](const Constraint& c) {
      // The constraint is found by what it constrains, so the name has to be compared as well.
      const Constraint* now = constraints_->find(c.label, c.key, c.kind);
      return now != nullptr && now->name == c.name;
    });
  };
  const auto same_edge_indexes = [&] {
    if (saved.edge_indexes->size() != edge_indexes_.by_name().size()) return false;
    return std::all_of(saved.edge_indexes->begin(), saved.edge_indexes->end(), [&](const EdgeIndexDef& d) {
      const std::optional<EdgeIndexSet::NameEntry> now = edge_indexes_.find_name(d.name);
      if (!now || now->rel_type != d.rel_type) return false;
      // The saved list mixes both forms. A property index must match on its key, and a type-only
      // one must have been saved without a key.
      switch (now->kind) {
        case EdgeIndexSet::Kind::Property:
          return d.key == now->key;
        case EdgeIndexSet::Kind::TypeOnly:
          return !d.key.has_value();
      }
      VERIFY_NOT_REACHED();
    });
  };
  if (same_node_indexes()) node_index_defs_ = saved.node_indexes;
  if (same_constraints()) constraints_ = saved.constraints;
  if (same_edge_indexes()) edge_index_defs_ = saved.edge_indexes;
}

// Adds or removes the node's entries in the indexes and unique constraints of its labels, or of
// only_label if given. The keys come from the record passed in, so a removal must see the same
// labels and property values that were indexed. A label that is not in the record does nothing.
void GraphStore::change_node_index(NodeId id, const NodeRecord& node, std::optional<uint32_t> only_label,
                                   bool add) {
  if (!has_node_entries() || node.properties.empty()) return;
  std::vector<std::pair<uint32_t, IndexKey>> entries;
  bool decoded = false;
  // The search below covers only the labels before position i. With labels 4, 7, 4 the third is
  // found at position 0 and skipped, while 7 is not found before position 1 and goes on.
  for (size_t i = 0; i < node.labels.size(); ++i) {
    const uint32_t label = node.labels[i];
    if (only_label && label != *only_label) continue;
    // A label listed twice (a record from an older file) is indexed once.
    if (std::find(node.labels.begin(), node.labels.begin() + static_cast<ptrdiff_t>(i), label) !=
        node.labels.begin() + static_cast<ptrdiff_t>(i))
      continue;
    // Properties are decoded at most once, and not at all if no label passes the filter.
    if (!decoded) {
      entries = indexable_properties(node.properties);
      decoded = true;
    }
    for (const auto& [key, value] : entries) {
      if (NodeIndex* index = node_indexes_.find(label, key))
        change_entries(index->entries, value, id.value, add);
      if (const auto unique = unique_entries_.find(IdPair{label, key}); unique != unique_entries_.end())
        change_entries(unique->second, value, id.value, add);
    }
  }
}

// An edge has a single type, so one pass over its indexable properties is enough.
void GraphStore::change_edge_index(EdgeId id, const PackedEdgeRecord& edge, bool add) {
  if (!edge_indexes_.has_property_indexes() || edge.properties.empty()) return;
  for (const auto& [key, value] : indexable_properties(edge.properties)) {
    if (EdgeIndex* index = edge_indexes_.find(edge.edge_type, key))
      change_entries(index->entries, value, id.value, add);
  }
}

namespace {

// The entries a change of a property list may move, each with its key.
using Targets = std::vector<std::pair<IndexEntries*, uint32_t>>;

// Moves `id` in each target from the key's value in `before` to its value in
// `after`. Only the targets' keys are decoded; an unchanged value stays.
void move_entries(const Targets& targets, uint64_t id, const CompactProps& before,
                  const CompactProps& after) {
  if (targets.empty()) return;
  // Several targets can share a property, for instance an index and a unique constraint on the
  // same pair, or indexes of two labels. Each key is decoded once: targets with keys 3, 8, 3 give
  // the list 3, 8, and the third target reads position 0 again.
  std::vector<uint32_t> keys;
  for (const auto& [entries, key] : targets)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  std::vector<std::optional<PropertyValue>> old_values(keys.size());
  std::vector<std::optional<PropertyValue>> new_values(keys.size());
  before.get_many(keys, old_values);
  after.get_many(keys, new_values);
  for (const auto& [entries, key] : targets) {
    const size_t k = static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    // This also covers a property absent both before and after. Otherwise the old and new sides
    // are handled independently: a property that was just set is only added, a deleted one only
    // removed, and a value without an index key is skipped on its side.
    if (old_values[k] == new_values[k]) continue;
    if (old_values[k])
      if (const std::optional<IndexKey> old_key = IndexKey::from_value(*old_values[k]))
        entries->remove(*old_key, id);
    if (new_values[k])
      if (std::optional<IndexKey> new_key = IndexKey::from_value(*new_values[k]))
        entries->add(std::move(*new_key), id);
  }
}

}  // namespace

// Call this once the record holds its new properties, with the old ones in `before`. The labels
// are taken from the record alone, so a label change has to go through the label calls instead.
void GraphStore::reindex_properties(NodeId id, const NodeRecord& node, const CompactProps& before) {
  // One empty list is not enough to stop: an empty `before` means entries to add, and an empty
  // current list means entries to remove.
  if (!has_node_entries() || (before.empty() && node.properties.empty())) return;
  Targets targets;
  for (size_t i = 0; i < node.labels.size(); ++i) {
    const uint32_t label = node.labels[i];
    // A label listed twice (a record from an older file) is indexed once.
    if (std::find(node.labels.begin(), node.labels.begin() + static_cast<ptrdiff_t>(i), label) !=
        node.labels.begin() + static_cast<ptrdiff_t>(i))
      continue;
    // Targets point straight into the index sets, which holds because nothing is inserted or
    // erased before move_entries has used them.
    for (const auto& [pair, index] : node_indexes_.by_pair())
      if (pair.first == label)
        targets.emplace_back(&node_indexes_.find(label, pair.second)->entries, pair.second);
    for (auto& [pair, entries] : unique_entries_)
      if (pair.first == label) targets.emplace_back(&entries, pair.second);
  }
  move_entries(targets, id.value, before, node.properties);
}

void GraphStore::reindex_properties(EdgeId id, const PackedEdgeRecord& edge, const CompactProps& before) {
  if (!edge_indexes_.has_property_indexes() || (before.empty() && edge.properties.empty())) return;
  Targets targets;
  for (const auto& [pair, index] : edge_indexes_.by_pair())
    if (pair.first == edge.edge_type)
      targets.emplace_back(&edge_indexes_.find(pair.first, pair.second)->entries, pair.second);
  move_entries(targets, id.value, before, edge.properties);
}

// With no index (or unique constraint) of the family there is nothing to do: skip even the record
// lookup, so that changes cost no index work.
void GraphStore::index_node(NodeId id) {
  if (!has_node_entries()) return;
  if (const auto it = nodes_.find(id); it != nodes_.end())
    change_node_index(id, it->second, std::nullopt, true);
}

// Must run while the stored record still has its old labels and properties, since the keys to
// remove are worked out from it; after the record is gone this does nothing.
void GraphStore::unindex_node(NodeId id) {
  if (!has_node_entries()) return;
  if (const auto it = nodes_.find(id); it != nodes_.end())
    change_node_index(id, it->second, std::nullopt, false);
}

// The label must already be in the stored record, otherwise no entry is added.
void GraphStore::index_node_label(NodeId id, uint32_t label) {
  if (!has_node_entries()) return;
  if (const auto it = nodes_.find(id); it != nodes_.end()) change_node_index(id, it->second, label, true);
}

// The mirror case: call it before the label is taken out of the record, or its entries stay
// behind.
void GraphStore::unindex_node_label(NodeId id, uint32_t label) {
  if (!has_node_entries()) return;
  if (const auto it = nodes_.find(id); it != nodes_.end()) change_node_index(id, it->second, label, false);
}

void GraphStore::index_edge(EdgeId id, uint32_t edge_type) {
  if (!edge_indexes_.has_property_indexes()) return;
  const auto it = edges_.find(id);
  // An edge without a record has no properties to index, and a record of another type is left
  // alone.
  if (it == edges_.end() || it->second.edge_type != edge_type) return;
  change_edge_index(id, it->second, true);
}

// As with nodes, the record must still hold the indexed properties when this runs.
void GraphStore::unindex_edge(EdgeId id, uint32_t edge_type) {
  if (!edge_indexes_.has_property_indexes()) return;
  const auto it = edges_.find(id);
  if (it == edges_.end() || it->second.edge_type != edge_type) return;
  change_edge_index(id, it->second, false);
}

}  // namespace core::graph
