#pragma once

// FileLimits: what a database file can hold, as the limits a store is held
// to (graph::SaveLimits): a node or relationship record fits a page, and the
// names and definitions fit the catalog page (CatalogBudget). Every store
// that a database file is loaded into or saved from gets them.

#include <memory>

#include "core/graph/save_limits.h"
#include "core/storage/catalog_budget.h"

namespace core::storage {

class FileLimits final : public graph::SaveLimits {
 public:
  [[nodiscard]] std::unique_ptr<graph::SaveLimits> fresh() const override;
  [[nodiscard]] StorageResult<void> check_node(NodeId id, std::span<const uint32_t> labels,
                                               const graph::CompactProps& props) const override;
  [[nodiscard]] StorageResult<void> check_edge(EdgeId id, uint32_t edge_type, NodeId source, NodeId target,
                                               const graph::CompactProps& props) const override;
  [[nodiscard]] StorageResult<void> check_names(const graph::GraphStore& store,
                                                std::span<const std::string_view> names,
                                                const PropertyMap* keys) override;
  [[nodiscard]] StorageResult<void> check_node_index(const graph::GraphStore& store, std::string_view name,
                                                     std::string_view label, std::string_view key) override;
  [[nodiscard]] StorageResult<void> check_constraint(const graph::GraphStore& store, std::string_view name,
                                                     std::string_view label, std::string_view key,
                                                     graph::ConstraintKind kind) override;
  [[nodiscard]] StorageResult<void> check_edge_index(const graph::GraphStore& store, std::string_view name,
                                                     std::string_view type,
                                                     std::optional<std::string_view> key) override;

 private:
  CatalogBudget budget_;
};

// Gives `store` the limits of a database file.
void hold_to_file_limits(graph::GraphStore& store);

}  // namespace core::storage
