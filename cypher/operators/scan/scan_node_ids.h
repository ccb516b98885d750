#pragma once

// The nodes a scan of a label, or of every node, reads: the list the
// handle keeps of the label's nodes where it keeps one (shared, in the
// order of nodes_by_label), else a list of the scan's own. A kept list
// spares a query listing, and paging in, every id anew: at ten million
// nodes that cost more than the work done with them.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/graph/node_columns.h"

namespace cypher::operators {

struct ScanNodeIds {
  std::shared_ptr<const core::graph::NodeIdList> kept;
  std::vector<core::NodeId> own;  // when nothing is kept

  [[nodiscard]] std::span<const core::NodeId> ids() const {
    return kept != nullptr ? std::span<const core::NodeId>(kept->ids) : std::span<const core::NodeId>(own);
  }
  // The ids as a list of the caller's (a kept list copied).
  [[nodiscard]] std::vector<core::NodeId> take() && { return kept != nullptr ? kept->ids : std::move(own); }
};

// A list of the scan's own, never the kept one: for a caller that changes it.
[[nodiscard]] inline std::vector<core::NodeId> own_scan_node_ids(const core::graph::GraphAccess& graph,
                                                                 const std::optional<std::string>& label) {
  return label ? graph.nodes_by_label(*label) : graph.all_node_ids();
}

[[nodiscard]] inline ScanNodeIds scan_node_ids(const core::graph::GraphAccess& graph,
                                               const std::optional<std::string>& label) {
  ScanNodeIds out;
  const auto* source = dynamic_cast<const core::graph::NodeColumnSource*>(&graph);
  if (label && source != nullptr) out.kept = source->label_node_ids(*label);
  if (out.kept == nullptr) out.own = own_scan_node_ids(graph, label);
  return out;
}

}  // namespace cypher::operators
