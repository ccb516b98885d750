/*
 * Picks the ids that the base scan hands out: a waiting morsel first, otherwise the nodes of the
 * label if one was given, otherwise all nodes.
 */
#include "cypher/operators/scan/all_nodes_scan.h"

#include "cypher/operators/morsel_input.h"

namespace cypher::operators::scan {

QueryExpected<std::vector<core::NodeId>> AllNodesScan::collect_ids(core::graph::GraphAccess& graph,
                                                                   const operators::ExecContext&) {
  if (std::optional<std::vector<core::NodeId>> morsel = operators::take_morsel_input())
    return std::move(*morsel);
  if (label_) return graph.nodes_by_label(*label_);
  return graph.all_node_ids();
}

}  // namespace cypher::operators::scan
