/*
 * Holds a graph store to what the file format can store, by passing each check on to the code that
 * knows the layout. Records are judged one by one from their own content, while names and
 * definitions share the catalog and go through the budget this object keeps.
 */
#include "core/storage/file_limits.h"

#include "core/storage/edge_record.h"
#include "core/storage/node_record.h"

namespace core::storage {

// The new object starts with a budget of its own; nothing is carried over from this one.
std::unique_ptr<graph::SaveLimits> FileLimits::fresh() const { return std::make_unique<FileLimits>(); }

StorageResult<void> FileLimits::check_node(NodeId id, std::span<const uint32_t> labels,
                                           const graph::CompactProps& props) const {
  return ArchivedNode::check_fits(id, labels, props.bytes(), props.count());
}

StorageResult<void> FileLimits::check_edge(EdgeId id, uint32_t edge_type, NodeId source, NodeId target,
                                           const graph::CompactProps& props) const {
  // The properties are already in their stored form, so the check can normally go by their length
  // alone.
  return ArchivedEdge::check_fits(id, EdgeTypeId{edge_type}, source, target, props.bytes(), props.count());
}

StorageResult<void> FileLimits::check_names(const graph::GraphStore& store,
                                            std::span<const std::string_view> names,
                                            const PropertyMap* keys) {
  // A name shares the catalog with whatever else the store defines, so the store is passed along
  // with it.
  return budget_.check_names(store, names, keys);
}

StorageResult<void> FileLimits::check_node_index(const graph::GraphStore& store, std::string_view name,
                                                 std::string_view label, std::string_view key) {
  return budget_.check_node_index(store, name, label, key);
}

StorageResult<void> FileLimits::check_constraint(const graph::GraphStore& store, std::string_view name,
                                                 std::string_view label, std::string_view key,
                                                 graph::ConstraintKind kind) {
  return budget_.check_constraint(store, name, label, key, kind);
}

StorageResult<void> FileLimits::check_edge_index(const graph::GraphStore& store, std::string_view name,
                                                 std::string_view type, std::optional<std::string_view> key) {
  // An absent key is passed on as absent, not as an empty string.
  return budget_.check_edge_index(store, name, type, key);
}

// Each store gets its own instance and owns it, so two stores do not share a budget.
void hold_to_file_limits(graph::GraphStore& store) { store.set_save_limits(std::make_unique<FileLimits>()); }

}  // namespace core::storage
