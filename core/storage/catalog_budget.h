#pragma once

// CatalogBudget: how much of the catalog records of a database file a
// store's names and definitions take (each record has its limit,
// kMaxCatalogRecordSize), so that a change can refuse (RecordTooLarge) a new
// name or definition that would make every later save fail, before it
// changes anything.
//
// Sizes are those of the records stored uncompressed, an upper bound of what
// a save writes: a store within the budget can always be saved, and dropping
// a definition never makes it exceed the budget again. Names and each
// definition list count apart, so a rollback, which puts back what a
// transaction dropped and keeps the names it interned, leaves every record
// within its limit.
//
// The figures are running ones. The names are counted as the interner hands
// out ids: ids not yet counted (all of a loaded store's) are counted at the
// next check. A definition list is recounted only after the store replaced
// it. Checks are only arithmetic while the new names, taken as all new,
// would fit; near the limit they look up which names are really new.
//
// One per store (inside its FileLimits); used by the store's single writer
// only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/graph/constraint.h"
#include "core/graph/index_defs.h"
#include "core/graph/store.h"
#include "core/property_value.h"
#include "core/storage/catalog.h"
#include "core/storage_error.h"

namespace core::storage {

class CatalogBudget {
 public:
  // RecordTooLarge when interning those of `names` and of the keys of `keys`
  // that the store does not hold yet would leave a save no room for the
  // catalog.
  [[nodiscard]] StorageResult<void> check_names(const graph::GraphStore& store,
                                                std::span<const std::string_view> names,
                                                const PropertyMap* keys = nullptr);

  // The same for a new definition together with the names it brings.
  [[nodiscard]] StorageResult<void> check_node_index(const graph::GraphStore& store, std::string_view name,
                                                     std::string_view label, std::string_view key);
  [[nodiscard]] StorageResult<void> check_constraint(const graph::GraphStore& store, std::string_view name,
                                                     std::string_view label, std::string_view key,
                                                     graph::ConstraintKind kind);
  [[nodiscard]] StorageResult<void> check_edge_index(const graph::GraphStore& store, std::string_view name,
                                                     std::string_view type,
                                                     std::optional<std::string_view> key);

  // The uncompressed sizes of the store's catalog records, with an empty
  // statistics record (a save leaves out statistics that do not fit).
  [[nodiscard]] CatalogSizes sizes(const graph::GraphStore& store);

 private:
  // The catalog's definition lists, in slot order.
  enum class DefList : uint8_t { NodeIndexes = 0, Constraints = 1, EdgeIndexes = 2 };
  using DefTables = std::array<StringTableSize, 3>;

  [[nodiscard]] StorageResult<void> check(const graph::GraphStore& store,
                                          std::span<const std::string_view> names, const PropertyMap* keys,
                                          std::optional<DefList> list,
                                          std::span<const std::string_view> fields);
  // Brings the figures up to the store's interner and definition lists.
  void count(const graph::GraphStore& store);
  [[nodiscard]] static CatalogSizes sizes_of(const StringTableSize& names, const DefTables& defs);

  StringTableSize names_;  // the interner's first names_.strings ids
  DefTables defs_;
  // The lists defs_ counts. Held, so that a list made later cannot take the
  // address of a counted one.
  std::shared_ptr<const graph::NodeIndexDefs> node_indexes_;
  std::shared_ptr<const graph::ConstraintSet> constraints_;
  std::shared_ptr<const graph::EdgeIndexDefs> edge_indexes_;
};

// The uncompressed sizes of the catalog records a save of `store` would
// write, counted afresh.
[[nodiscard]] CatalogSizes catalog_sizes(const graph::GraphStore& store);

}  // namespace core::storage
