#pragma once

// The first k rows of a sorted node scan picked from the stored sort keys.
// A scan chain that makes exactly one row per node and cannot fail on any
// (a scan, then only projections of variables, literals, parameters and
// properties of the scanned node, one Sort and one Limit) sorts by
// properties of that node: which nodes the stable sort and the cut keep is
// decided by reading those properties for blocks of nodes and keeping a
// heap of k (keys, position) entries, no row built and no value converted
// for a node that loses; the chain then runs over the kept nodes only, so
// their rows are exactly the chain's.
//
// The heap's pick is the stable sort's only while the keys are totally
// ordered; here only numbers (integers within 2^53 of zero, floats that are
// not NaN) and nulls are read as plain keys, and a block holding anything
// else sends its whole slice back to the general path (flow::TopRows),
// which decides as before.
//
// Under a handle that keeps number columns of its state (a read
// transaction, core/graph/node_columns.h), the keys are read from those
// columns in id order instead of each node's property list, while every
// key's column is plain.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/graph/node_columns.h"
#include "core/ids.h"
#include "cypher/operators/aggregate/batch_aggregate.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::pipeline_par {

// The sort of such a chain: one stored property per sort item.
struct NodeTopSort {
  std::vector<uint32_t> keys;  // property key ids (GraphAccess::kNoKey for a name never stored)
  std::vector<bool> ascending;
  uint64_t k = 0;
  // One plain column per key (attach_node_columns), or none.
  std::vector<std::shared_ptr<const core::graph::NodeNumberColumn>> columns;
};

// The sort of `plan` when it is such a chain over `source` (an
// AllNodesScan at its bottom) cut to `k` rows; none otherwise.
[[nodiscard]] std::optional<NodeTopSort> match_node_top(const planner::LogicalPlan& plan,
                                                        const planner::LogicalPlan& source, uint64_t k,
                                                        const core::graph::GraphAccess& graph);

// Gives `sort` the columns of its keys when `graph` keeps plain ones for
// its state and the scan (of `scanned` nodes) covers enough of it to pay
// for them; leaves it without any otherwise. Call it outside any visitor
// of `graph`, before the picks that share `sort`.
void attach_node_columns(NodeTopSort& sort, const core::graph::GraphAccess& graph, size_t scanned);

// The nodes among `ids` (in scan order) whose rows a stable sort by `sort`
// and a cut to k rows keep, in scan order; none when some key is not a
// plain one (the general path must decide). Fails only on the deadline.
// With columns attached, `ids` must come from the state they were built
// for (the same handle).
[[nodiscard]] QueryExpected<std::optional<std::vector<core::NodeId>>> pick_node_top(
    const NodeTopSort& sort, const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids,
    const aggregate::Deadline& deadline);

}  // namespace cypher::operators::pipeline_par
