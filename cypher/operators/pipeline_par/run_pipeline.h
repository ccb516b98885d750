#pragma once

// The one-shot parallel pipeline: a scan chain (pipeline_match.h)
// run as one private copy of its operator tree per chunk of the source ids,
// all chunks at once on the work-stealing pool, and merged: the chunks' rows
// concatenated in chunk order, then sorted by the chain's top Sort,
// de-duplicated by its DISTINCT projection and cut to its limit, so that the
// answer is the pull tree's, row for row and in its order. Under a Sort and
// a limit of k rows without DISTINCT, each chunk keeps only its first k
// rows in the sort's order (in their chunk order) before the merge: the
// rows a stable sort of all chunks would cut away are never sorted.
//
// At most half the pool's threads' worth of pipelines fan out at a time in
// the process; a call over that bound runs its chain over all ids on the
// calling thread (still through the workers' read-only view).
//
// Threads: called on the query's thread, bound to the query's context,
// which the chunks bind on the workers; the caller waits for the chunks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/ids.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::pipeline_par {

// Ids per slice by the depth of the chain: deeper chains cost more per id.
[[nodiscard]] size_t morsel_size_for_depth(uint64_t depth);

// The length of the chunks `ids` ids are cut into for a pool of `threads`
// threads: about four chunks per thread for large inputs, never shorter
// than `morsel_size`; about one chunk per thread for small ones.
[[nodiscard]] size_t pipeline_chunk_length(size_t ids, size_t threads, size_t morsel_size);

// Counts one call among the pipelines in progress in the process, from
// construction to destruction; before() is how many were in progress when
// it joined (read and raised in one atomic step). A call that finds half
// the pool's threads' worth or more runs on the calling thread alone.
class PipelineCount {
 public:
  PipelineCount();
  ~PipelineCount();
  PipelineCount(const PipelineCount&) = delete;
  PipelineCount& operator=(const PipelineCount&) = delete;
  [[nodiscard]] size_t before() const { return before_; }

 private:
  size_t before_;
};

// The merged rows, or the rows per chunk in chunk order when the chain has
// nothing to merge (no sort, DISTINCT or limit).
using PipelineRows = std::variant<operators::FrameList, std::vector<operators::FrameList>>;

// Runs `plan` (matched as `match`) over `ids` against the shareable handle
// `graph`.
[[nodiscard]] QueryExpected<PipelineRows> run_pipeline(const planner::LogicalPlan& plan,
                                                       const core::graph::GraphAccess& graph,
                                                       std::span<const core::NodeId> ids,
                                                       const PipelineMatch& match,
                                                       const operators::ExecContext& ctx);

// Sorts gathered rows by the items of the plan's top Sort, stably (rows
// equal on every item keep their gathered order); an item whose evaluation
// fails counts as null. Without a top Sort the rows stay as they are.
void sort_gathered_rows(operators::FrameList& rows, const planner::LogicalPlan& plan,
                        const core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

// Keeps the first `k` rows of `rows` in the order of `items` (ties by
// position), in their input order: what a stable sort and a cut to k rows
// keeps, not yet sorted (flow::TopRows). Fails only on the deadline of the
// query, leaving `rows` unspecified.
[[nodiscard]] QueryExpected<void> keep_first_sorted(operators::FrameList& rows,
                                                    std::span<const ast::SortItem> items, uint64_t k,
                                                    const core::graph::GraphAccess& graph,
                                                    const operators::ExecContext& ctx);

// The pipelines fanning out now.
[[nodiscard]] size_t active_parallel_pipelines();

}  // namespace cypher::operators::pipeline_par
