#pragma once

// CatalogBudget: how much of the catalog page of a database file a store's
// names and definitions take, so that a change can refuse (RecordTooLarge) a
// new name or definition that would make every later save fail, before it
// changes anything.
//
// Sizes are those of the records stored uncompressed, an upper bound of what
// a save writes: a store within the budget can always be saved, and dropping
// a name or definition never makes it exceed the budget again. A loaded
// store whose catalog is larger (it fitted compressed) still saves; it just
// takes no new name or definition.
//
// The figures are running ones. The names are counted as the interner hands
// out ids: ids not yet counted (all of a loaded store's) are counted at the
// next check. A definition list is recounted only after the store replaced
// it. Checks are only arithmetic while the new names, taken as all new,
// would fit; near the limit they look up which names are really new.
//
// One per store; used by the store's single writer only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/graph/constraint.h"
#include "core/graph/index_defs.h"
#include "core/property_value.h"
#include "core/storage/catalog.h"
#include "core/storage_error.h"

namespace core::graph {

class GraphStore;

class CatalogBudget {
 public:
  // RecordTooLarge when interning those of `names` and of the keys of `keys`
  // that the store does not hold yet would leave a save no room for the
  // catalog.
  [[nodiscard]] StorageResult<void> check_names(const GraphStore& store, std::span<const std::string_view> names,
                                                const PropertyMap* keys = nullptr);

  // The same for a new definition together with the names it brings.
  [[nodiscard]] StorageResult<void> check_node_index(const GraphStore& store, std::string_view name,
                                                     std::string_view label, std::string_view key);
  [[nodiscard]] StorageResult<void> check_constraint(const GraphStore& store, std::string_view name,
                                                     std::string_view label, std::string_view key,
                                                     ConstraintKind kind);
  [[nodiscard]] StorageResult<void> check_edge_index(const GraphStore& store, std::string_view name,
                                                     std::string_view type, std::optional<std::string_view> key);

  // Until release_definitions, every definition list counts at least as
  // large as it is now: a rollback puts back what a transaction drops, and
  // the names the transaction interned meanwhile stay.
  void hold_definitions(const GraphStore& store);
  void release_definitions() { held_.reset(); }

  // The uncompressed sizes of the store's catalog records, with an empty
  // statistics record (a save leaves out statistics that do not fit).
  [[nodiscard]] storage::CatalogSizes sizes(const GraphStore& store);

 private:
  // The catalog's definition lists, in slot order.
  enum class DefList : uint8_t { NodeIndexes = 0, Constraints = 1, EdgeIndexes = 2 };
  using DefTables = std::array<storage::StringTableSize, 3>;

  [[nodiscard]] StorageResult<void> check(const GraphStore& store, std::span<const std::string_view> names,
                                          const PropertyMap* keys, std::optional<DefList> list,
                                          std::span<const std::string_view> fields);
  // Brings the figures up to the store's interner and definition lists.
  void count(const GraphStore& store);
  [[nodiscard]] static storage::CatalogSizes sizes_of(const storage::StringTableSize& names, const DefTables& defs);

  storage::StringTableSize names_;  // the interner's first names_.strings ids
  DefTables defs_;
  // The lists defs_ counts. Held, so that a list made later cannot take the
  // address of a counted one.
  std::shared_ptr<const NodeIndexDefs> node_indexes_;
  std::shared_ptr<const ConstraintSet> constraints_;
  std::shared_ptr<const EdgeIndexDefs> edge_indexes_;
  std::optional<DefTables> held_;
};

}  // namespace core::graph
