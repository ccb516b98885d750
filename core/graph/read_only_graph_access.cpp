/*
 * Answers graph changes with one shared error value and leaves the graph untouched. The refusing
 * methods look at none of their arguments, so an unknown id or a name already taken gets the same
 * error as a valid request. Two methods differ: interning a key becomes a plain lookup, and the
 * statistics call, which has no result to carry an error, simply returns.
 */
#include "core/graph/read_only_graph_access.h"

namespace core::graph {

namespace {

// The unexpected value converts to a StorageResult of whatever type the calling method returns, so
// one helper serves them all.
std::unexpected<StorageError> refused_read_only() {
  return std::unexpected(StorageError(StorageError::ReadOnlyTransaction{}));
}

}  // namespace

StorageResult<NodeId> ReadOnlyGraphAccess::create_node(std::span<const std::string_view>, PropertyMap) {
  return refused_read_only();
}
StorageResult<EdgeId> ReadOnlyGraphAccess::create_edge(NodeId, NodeId, std::string_view, PropertyMap) {
  return refused_read_only();
}
StorageResult<void> ReadOnlyGraphAccess::set_node_properties(NodeId, PropertyMap) {
  return refused_read_only();
}
StorageResult<void> ReadOnlyGraphAccess::set_edge_properties(EdgeId, PropertyMap) {
  return refused_read_only();
}
StorageResult<void> ReadOnlyGraphAccess::delete_node(NodeId) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::detach_delete_node(NodeId) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::delete_edge(EdgeId) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::add_label(NodeId, std::string_view) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::remove_label(NodeId, std::string_view) {
  return refused_read_only();
}
// The change is dropped without being applied, and the node is not looked up first.
StorageResult<void> ReadOnlyGraphAccess::node_for_update(NodeId, PropsChange) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::edge_for_update(EdgeId, PropsChange) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::create_index(std::string_view, std::string_view, std::string_view) {
  return refused_read_only();
}
StorageResult<void> ReadOnlyGraphAccess::drop_index(std::string_view) { return refused_read_only(); }

// Interning here would change the graph under a reader, and aborting would
// take the server down for a caller's mistake: answer without interning.
StorageResult<uint32_t> ReadOnlyGraphAccess::intern_property_key(std::string_view name) {
  // An unknown name still gives a successful result, holding kNoKey, so callers have to compare
  // the value and not just test for an error.
  return interner().lookup(name).value_or(kNoKey);
}

// An empty body lets a caller request statistics on a read-only handle without special handling.
void ReadOnlyGraphAccess::analyze_statistics(std::span<const std::string_view>) {}

StorageResult<void> ReadOnlyGraphAccess::create_constraint(std::string_view, std::string_view,
                                                           std::string_view, ConstraintKind) {
  return refused_read_only();
}
StorageResult<void> ReadOnlyGraphAccess::drop_constraint(std::string_view) { return refused_read_only(); }
StorageResult<void> ReadOnlyGraphAccess::create_edge_index(std::string_view, std::string_view,
                                                           std::optional<std::string_view>) {
  return refused_read_only();
}
StorageResult<void> ReadOnlyGraphAccess::drop_edge_index(std::string_view) { return refused_read_only(); }

}  // namespace core::graph
