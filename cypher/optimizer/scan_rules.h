#pragma once

// The rules that replace a full scan by a cheaper access: a comparison on an
// indexed property right above a labelled scan becomes an index lookup, and a
// projection over a scan of a large label (with at most one Filter between)
// becomes one fused scan node, into which a following positive LIMIT folds.

#include "core/graph/graph_access.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer::rewrite {

// Filter(n.k op value, AllNodesScan n:L) with (L, k) in the catalog, op one
// of = < <= > >= with one link, and value a literal or a parameter, becomes
// NodeIndexScan (for =) or NodeIndexRangeScan (the bound turned around when
// the property was on the right). The index is the catalog's, taken when the
// query was planned: the operator falls back to scanning and filtering when
// it is gone by the time the plan runs.
[[nodiscard]] planner::LogicalPlan use_node_index(planner::LogicalPlan node,
                                                  const planner::IndexCatalog& catalog);

// Projection (no WITH filter) over AllNodesScan, or over one Filter over
// AllNodesScan, becomes ScanFilterProject when the scanned label is
// estimated at 50 nodes or more; Limit n (an integer literal n > 0) over a
// ScanFilterProject that is neither distinct nor limited folds into it.
// A Sort's input is never fused: the parallel pipeline sorts and cuts a
// scan chain chunk by chunk, which it cannot do through a fused scan.
[[nodiscard]] planner::LogicalPlan fuse_scan(planner::LogicalPlan node,
                                             const core::graph::GraphAccess& graph);

// Labels estimated at this many nodes or more are fused.
inline constexpr uint64_t kFuseScanMinRows = 50;

}  // namespace cypher::optimizer::rewrite
