/*
 * Folds node ids into ungrouped aggregates, choosing between one ordered pass and chunks folded in
 * parallel. Each chunk job writes its own Partial, and a shared stop flag keeps further chunks
 * from starting once one fails or ends early. After the join the calling thread inspects the
 * partials in chunk order, merges them, and moves the result out only if the merge is exact.
 * Otherwise the ordered pass runs over all the ids.
 */
#include "cypher/operators/aggregate/aggregate_par.h"

#include <atomic>
#include <optional>

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/operators/aggregate/batch_results.h"

namespace cypher::operators::aggregate {

namespace {

using core::NodeId;
using core::graph::GraphAccess;

// One pass in order on the calling thread.
QueryExpected<bool> scan_sequentially(const GraphAccess& graph, std::span<const NodeId> ids,
                                      std::span<const BatchAggItem> aggs, std::span<const size_t> agg_columns,
                                      const std::vector<uint32_t>& key_ids,
                                      std::span<BatchAccumulator> accumulators, const Deadline& deadline) {
  BlockReader reader(key_ids);
  return TRY(fold_ungrouped(graph, ids, aggs, agg_columns, accumulators, reader, deadline)) == FoldEnd::Done;
}

// What one chunk ended with; written by its job only, read after the join.
struct Partial {
  std::vector<BatchAccumulator> accumulators;
  std::optional<FoldEnd> end;       // none: not run (a stop came first)
  std::optional<QueryError> error;  // the chunk's own error
};

}  // namespace

QueryExpected<bool> aggregate_ungrouped_parallel(const GraphAccess& shared, std::span<const NodeId> ids,
                                                 std::span<const BatchAggItem> aggs,
                                                 std::span<const size_t> agg_columns,
                                                 const std::vector<uint32_t>& key_ids,
                                                 std::span<BatchAccumulator> accumulators) {
  const Deadline deadline = Deadline::of_current_query();
  // Rounds up, so 65537 ids make two chunks, the second holding a single id.
  const size_t chunks = (ids.size() + AGG_CHUNK_IDS - 1) / AGG_CHUNK_IDS;
  std::vector<Partial> partials(chunks);
  // Relaxed ordering is enough, since the flag only saves work: a job that misses it folds one
  // more chunk, and no data is read on the strength of it.
  std::atomic<bool> stop{false};
  core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi && !stop.load(std::memory_order_relaxed); ++c) {
      Partial& partial = partials[c];
      partial.accumulators = new_accumulators(aggs);
      BlockReader reader(key_ids);
      // The last chunk may be shorter, so its length is capped by the ids that remain.
      const std::span<const NodeId> chunk =
          ids.subspan(c * AGG_CHUNK_IDS, std::min(AGG_CHUNK_IDS, ids.size() - c * AGG_CHUNK_IDS));
      QueryExpected<FoldEnd> end =
          fold_ungrouped(shared, chunk, aggs, agg_columns, partial.accumulators, reader, deadline, true);
      if (!end) {
        partial.error = std::move(end.error());
        stop.store(true, std::memory_order_relaxed);
        // Leaving the job also abandons the rest of its range; those partials keep an empty `end`.
        return;
      }
      partial.end = *end;
      if (*end != FoldEnd::Done) {
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  // The first chunk that did not finish decides, in chunk order.
  bool redo = false;
  // Stopping at the first unfinished chunk keeps the outcome independent of thread timing. If
  // chunk 3 failed while chunk 1 was skipped, the error of chunk 3 is not reported; the ordered
  // pass runs and meets whatever comes first in the ids.
  for (const Partial& partial : partials) {
    if (partial.error) return std::unexpected(*partial.error);
    if (partial.end == FoldEnd::Refused) return false;
    if (partial.end != FoldEnd::Done) {
      redo = true;
      break;
    }
  }
  // Merging goes into fresh accumulators, so the caller's are still untouched if the result turns
  // out inexact and the ordered pass has to fold into them.
  if (!redo) {
    std::vector<BatchAccumulator> merged = new_accumulators(aggs);
    for (const Partial& partial : partials)
      for (size_t j = 0; j < merged.size(); ++j) merged[j].merge(partial.accumulators[j]);
    redo = std::any_of(merged.begin(), merged.end(),
                       [](const BatchAccumulator& a) { return !a.merges_exactly(); });
    if (!redo) {
      for (size_t j = 0; j < merged.size(); ++j)
        if (aggs[j].kind != BatchAggKind::CountRows) accumulators[j] = std::move(merged[j]);
      return true;
    }
  }
  // Floats under a sum, say: their rounding follows the order of the ids.
  return scan_sequentially(shared, ids, aggs, agg_columns, key_ids, accumulators, deadline);
}

QueryExpected<bool> scan_aggregate_ungrouped(const GraphAccess& graph, std::span<const NodeId> ids,
                                             std::span<const BatchAggItem> aggs,
                                             std::span<const size_t> agg_columns,
                                             const std::vector<uint32_t>& key_ids,
                                             std::span<BatchAccumulator> accumulators) {
  // Exactly 65536 ids still make one chunk and take the ordered pass, where there is nothing to
  // merge.
  if (const GraphAccess* shared = graph.as_sync_graph(); shared != nullptr && ids.size() > AGG_CHUNK_IDS)
    return aggregate_ungrouped_parallel(*shared, ids, aggs, agg_columns, key_ids, accumulators);
  return scan_sequentially(graph, ids, aggs, agg_columns, key_ids, accumulators,
                           Deadline::of_current_query());
}

}  // namespace cypher::operators::aggregate
