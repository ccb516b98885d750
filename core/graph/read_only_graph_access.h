#pragma once

// ReadOnlyGraphAccess: the refusals shared by the handles that only read (a
// read transaction, the unregistered read view, the parallel workers' view).
// Every changing operation returns ReadOnlyTransaction and changes nothing
// (a property map argument is released on return, as always).
// intern_property_key interns nothing and answers the id of a known name, or
// kNoKey; analyze_statistics does nothing. Subclasses provide the reads.

#include "core/graph/graph_access.h"

namespace core::graph {

class ReadOnlyGraphAccess : public GraphAccess {
 public:
  [[nodiscard]] StorageResult<NodeId> create_node(std::span<const std::string_view> labels,
                                                  PropertyMap properties) override;
  [[nodiscard]] StorageResult<EdgeId> create_edge(NodeId source, NodeId target, std::string_view type,
                                                  PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> set_node_properties(NodeId id, PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> set_edge_properties(EdgeId id, PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> delete_node(NodeId id) override;
  [[nodiscard]] StorageResult<void> detach_delete_node(NodeId id) override;
  [[nodiscard]] StorageResult<void> delete_edge(EdgeId id) override;
  [[nodiscard]] StorageResult<void> add_label(NodeId id, std::string_view label) override;
  [[nodiscard]] StorageResult<void> remove_label(NodeId id, std::string_view label) override;
  [[nodiscard]] StorageResult<void> node_for_update(NodeId id, PropsChange change) override;
  [[nodiscard]] StorageResult<void> edge_for_update(EdgeId id, PropsChange change) override;
  [[nodiscard]] StorageResult<void> create_index(std::string_view name, std::string_view label,
                                                 std::string_view key) override;
  [[nodiscard]] StorageResult<void> drop_index(std::string_view name) override;
  [[nodiscard]] StorageResult<uint32_t> intern_property_key(std::string_view name) override;
  void analyze_statistics(std::span<const std::string_view> labels) override;
  [[nodiscard]] StorageResult<void> create_constraint(std::string_view name, std::string_view label,
                                                      std::string_view key, ConstraintKind kind) override;
  [[nodiscard]] StorageResult<void> drop_constraint(std::string_view name) override;
  [[nodiscard]] StorageResult<void> create_edge_index(std::string_view name, std::string_view type,
                                                      std::optional<std::string_view> key) override;
  [[nodiscard]] StorageResult<void> drop_edge_index(std::string_view name) override;
};

}  // namespace core::graph
