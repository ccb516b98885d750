#pragma once

// The parallel form of the ungrouped batched aggregation: the node ids cut
// into chunks of AGG_CHUNK_IDS, each folded into partial accumulators of
// its own on the work-stealing pool (core/parallel), the partials merged in
// chunk order on the calling thread. A merge gives one pass's answer only
// for integer sums, averages of integers that stay exact in a double, and
// minima and maxima that never compared integers with floats
// (BatchAccumulator::merges_exactly); a run that meets anything else is
// done again as one pass in order on the calling thread.
//
// The chunk jobs read the graph through the shareable handle only and
// touch nothing of the query's thread-local state: they check the deadline
// taken on the calling thread, and the first failing chunk stops the
// chunks that have not begun.

#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/operators/aggregate/batch_aggregate.h"

namespace cypher::operators::aggregate {

// Node ids per chunk.
inline constexpr size_t AGG_CHUNK_IDS = 65536;

// Folds `ids` into `accumulators` (one per aggregate; CountRows ones are left
// alone): in parallel when `graph` gives a shareable handle and the ids
// make more than one chunk, else in one pass on the calling thread. False
// when a value does not fit (the general path must answer).
[[nodiscard]] QueryExpected<bool> scan_aggregate_ungrouped(const core::graph::GraphAccess& graph,
                                                           std::span<const core::NodeId> ids,
                                                           std::span<const BatchAggItem> aggs,
                                                           std::span<const size_t> agg_columns,
                                                           const std::vector<uint32_t>& key_ids,
                                                           std::span<BatchAccumulator> accumulators);

// The parallel form itself, over a handle that any number of threads may
// read through at once.
[[nodiscard]] QueryExpected<bool> aggregate_ungrouped_parallel(const core::graph::GraphAccess& shared,
                                                               std::span<const core::NodeId> ids,
                                                               std::span<const BatchAggItem> aggs,
                                                               std::span<const size_t> agg_columns,
                                                               const std::vector<uint32_t>& key_ids,
                                                               std::span<BatchAccumulator> accumulators);

}  // namespace cypher::operators::aggregate
