#pragma once

// SaveLimits: what the file a store is saved to can hold. A store given
// limits (GraphStore::set_save_limits) asks them before a change whether a
// save could still write the result, and refuses the change
// (RecordTooLarge) before anything changes when it could not: a node or
// relationship whose stored record would not fit, a new name or definition
// for which the file's catalog would have no room. So every such store can
// always be saved. The file format supplies the limits (core/storage); a
// store without them is held to none.
//
// One per store, used by the store's single writer only. An implementation
// may keep running figures about the store it is asked about: it is asked
// about no other.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/graph/compact_props.h"
#include "core/graph/constraint.h"
#include "core/ids.h"
#include "core/property_value.h"
#include "core/storage_error.h"

namespace core::graph {

class GraphStore;

class SaveLimits {
 public:
  virtual ~SaveLimits() = default;

  // The same limits without running figures, for a copy of the store.
  [[nodiscard]] virtual std::unique_ptr<SaveLimits> fresh() const = 0;

  // RecordTooLarge when the record of a node or relationship with these
  // fields could not be saved.
  [[nodiscard]] virtual StorageResult<void> check_node(NodeId id, std::span<const uint32_t> labels,
                                                       const CompactProps& props) const = 0;
  [[nodiscard]] virtual StorageResult<void> check_edge(EdgeId id, uint32_t edge_type, NodeId source,
                                                       NodeId target, const CompactProps& props) const = 0;

  // RecordTooLarge when interning those of `names` and of the keys of `keys`
  // that the store does not hold yet would leave a save no room for the
  // catalog.
  [[nodiscard]] virtual StorageResult<void> check_names(const GraphStore& store,
                                                        std::span<const std::string_view> names,
                                                        const PropertyMap* keys) = 0;
  // The same for a new definition together with the names it brings.
  [[nodiscard]] virtual StorageResult<void> check_node_index(const GraphStore& store, std::string_view name,
                                                             std::string_view label,
                                                             std::string_view key) = 0;
  [[nodiscard]] virtual StorageResult<void> check_constraint(const GraphStore& store, std::string_view name,
                                                             std::string_view label, std::string_view key,
                                                             ConstraintKind kind) = 0;
  [[nodiscard]] virtual StorageResult<void> check_edge_index(const GraphStore& store, std::string_view name,
                                                             std::string_view type,
                                                             std::optional<std::string_view> key) = 0;
};

}  // namespace core::graph
