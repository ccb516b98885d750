/*
 * Decides whether new names, or one new definition, would still leave the catalog records within
 * their size limit. Running totals are first brought up to date from the store, and the addition
 * is then tried on copies, so a check never charges the totals for something that was not added. A
 * definition can cost twice: its fields lengthen its own list, and the names it uses may lengthen
 * the catalog root.
 */
#include "core/storage/catalog_budget.h"

#include <algorithm>
#include <vector>

#include "core/storage/persist_snapshot.h"
#include "core/storage/record.h"

namespace core::storage {

using graph::GraphStore;

namespace {

// A type-only index stores an empty key (stored_def).
constexpr std::string_view kNoKey;

}  // namespace

StorageResult<void> CatalogBudget::check_names(const GraphStore& store,
                                               std::span<const std::string_view> names,
                                               const PropertyMap* keys) {
  // Only the map's keys are charged as names; its values play no part.
  return check(store, names, keys, std::nullopt, {});
}

StorageResult<void> CatalogBudget::check_node_index(const GraphStore& store, std::string_view name,
                                                    std::string_view label, std::string_view key) {
  const std::array<std::string_view, 3> fields{name, label, key};
  // All three fields go into the list, but subspan(1) leaves the index's own name out of the names
  // charged to the catalog root.
  return check(store, std::span(fields).subspan(1), nullptr, DefList::NodeIndexes, fields);
}

StorageResult<void> CatalogBudget::check_constraint(const GraphStore& store, std::string_view name,
                                                    std::string_view label, std::string_view key,
                                                    graph::ConstraintKind kind) {
  const std::array<std::string_view, 4> fields{name, label, key, graph::constraint_kind_text(kind)};
  // Takes label and key only: the constraint's name and kind are charged to its list, not to the
  // root.
  return check(store, std::span(fields).subspan(1, 2), nullptr, DefList::Constraints, fields);
}

StorageResult<void> CatalogBudget::check_edge_index(const GraphStore& store, std::string_view name,
                                                    std::string_view type,
                                                    std::optional<std::string_view> key) {
  const std::array<std::string_view, 3> fields{name, type, key.value_or(kNoKey)};
  // Without a key only the type is charged as a name. The list is still charged three fields,
  // because a stored definition has a fixed number of entries.
  return check(store, std::span(fields).subspan(1, key ? 2 : 1), nullptr, DefList::EdgeIndexes, fields);
}

CatalogSizes CatalogBudget::sizes(const GraphStore& store) {
  // Must come first, as sizes_of works from the totals alone.
  count(store);
  return sizes_of(names_, defs_);
}

StorageResult<void> CatalogBudget::check(const GraphStore& store, std::span<const std::string_view> names,
                                         const PropertyMap* keys, std::optional<DefList> list,
                                         std::span<const std::string_view> fields) {
  count(store);
  // A copy, so that a refused or abandoned definition leaves no trace in the totals.
  DefTables defs = defs_;
  if (list)
    for (const std::string_view field : fields) defs[static_cast<size_t>(*list)].add(field);

  // Every name taken as new: no lookups while that fits.
  StringTableSize grown = names_;
  // Known and repeated names are counted as well, so this total can only be too high. If it fits,
  // the exact one does too.
  for (const std::string_view name : names) grown.add(name);
  if (keys)
    for (const auto& [key, value] : *keys) grown.add(key);
  if (check_catalog_fits(sizes_of(grown, defs))) return {};

  // Names the store holds cost nothing, and a name given twice is one.
  std::vector<std::string_view> fresh;
  const auto consider = [&](std::string_view name) {
    // These are views of the caller's text, used only within this call.
    if (!store.interner().lookup(name)) fresh.push_back(name);
  };
  for (const std::string_view name : names) consider(name);
  if (keys)
    for (const auto& [key, value] : *keys) consider(key);
  // Writes of known names cost nothing, even over the budget.
  if (fresh.empty() && !list) return {};
  // unique removes only adjacent equals, hence the sort: age, name, age becomes age, name.
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  // Starts again from the store's totals to drop the first estimate. If the store knows "name" and
  // the caller gives name, name, age, the first try added three names and this one adds one.
  grown = names_;
  for (const std::string_view name : fresh) grown.add(name);
  return check_catalog_fits(sizes_of(grown, defs));
}

void CatalogBudget::count(const GraphStore& store) {
  const Interner& interner = store.interner();
  // The number of names counted so far is also the next id to count. With 5 counted and 7 in the
  // interner, ids 5 and 6 are added. This relies on earlier names staying unchanged and on the
  // same store being passed each time.
  for (uint32_t id = static_cast<uint32_t>(names_.strings); id < interner.size(); ++id)
    names_.add(interner.name_of(id));

  // Each list as a save stores it.
  const auto recount = [&](DefList list, const auto& defs) {
    StringTableSize& t = defs_[static_cast<size_t>(list)];
    // Definitions can be dropped as well as added, so a list is counted afresh instead of being
    // extended.
    t = {};
    for (const auto& def : defs) t.add_fields(stored_def(def, interner));
  };
  // The kept result of the last call shows whether the list has changed; if not, the recount is
  // skipped. It is replaced before recounting because the recount reads it.
  if (node_indexes_ != store.node_indexes()) {
    node_indexes_ = store.node_indexes();
    recount(DefList::NodeIndexes, *node_indexes_);
  }
  if (constraints_ != store.constraints()) {
    constraints_ = store.constraints();
    recount(DefList::Constraints, constraints_->list());
  }
  if (edge_indexes_ != store.edge_indexes()) {
    edge_indexes_ = store.edge_indexes();
    recount(DefList::EdgeIndexes, *edge_indexes_);
  }
}

CatalogSizes CatalogBudget::sizes_of(const StringTableSize& names, const DefTables& defs) {
  const auto list = [&](DefList l) { return def_list_record_bound(defs[static_cast<size_t>(l)]); };
  // The statistics are entered as a record with an empty payload, so their size does not vary with
  // names or definitions.
  return CatalogSizes{
      .root = catalog_root_record_bound(names),
      .node_indexes = list(DefList::NodeIndexes),
      .stats = raw_record_size(0),
      .constraints = list(DefList::Constraints),
      .edge_indexes = list(DefList::EdgeIndexes),
  };
}

// A new budget has no earlier counts, so this goes through all names and definitions; a kept
// budget adds only what changed.
CatalogSizes catalog_sizes(const GraphStore& store) { return CatalogBudget().sizes(store); }

}  // namespace core::storage
