#pragma once

// The slice step of the parallel modes: one private copy of a scan
// pipeline's operator tree, run over one slice of the source node ids (a
// chunk of a one-shot pipeline, a morsel of a cursor wave). The scan at the
// bottom of the copy takes the slice through the thread's morsel input; the
// copy reads the graph through a ReadOnlyMorselGraph around the query's
// shareable handle. Every slice builds its own operators from the shared,
// read-only plan, so no operator state crosses threads.
//
// SliceRun is what the slices of one run share: the plan, the handle, the
// slots, the query's context (bound on the worker for the slice, so the
// worker sees the query's parameters, deadline and counters), the failure
// of the run and the order-aware cut of a limited run.
//
// A run answers what the pull tree answers over the slices in order:
// - rows: a limited run keeps the rows of the first slices in order, never
//   those of a later slice that happened to finish first (SliceLimit);
// - errors: the error of the lowest failing slice is the run's, and only
//   when the slices before it do not already cover the limit (the pull
//   tree would have stopped before reaching it). A failure stops the
//   slices after the failing one; those before it still run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/ids.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::pipeline_par {

// The rows a limited run still needs, counted in slice order: slice i can
// contribute to the first `limit` rows of the run only while the slices
// before it have not produced that many together.
class SliceLimit {
 public:
  SliceLimit(uint64_t limit, size_t slices);

  // Whether the slices before `slice` that have finished already produced
  // `limit` rows (so slice `slice` and every later one add nothing).
  [[nodiscard]] bool covered_before(size_t slice) const;
  void record(size_t slice, uint64_t rows);

 private:
  uint64_t limit_;
  size_t slices_;
  // Rows per finished slice; kUnknown until the slice finished.
  static constexpr uint64_t kUnknown = UINT64_MAX;
  std::unique_ptr<std::atomic<uint64_t>[]> rows_;
};

class SliceRun {
 public:
  // `query`: the context to bind on the threads that run slices (the
  // calling thread's own binding is kept when it is that context already).
  // `limit`: the cut of a limited run, or null.
  SliceRun(const planner::LogicalPlan& plan, const core::graph::GraphAccess& graph,
           const operators::ExecContext& ctx, std::shared_ptr<const frame::QueryContext> query,
           SliceLimit* limit);
  SliceRun(const SliceRun&) = delete;
  SliceRun& operator=(const SliceRun&) = delete;

  // Runs slice number `index` over `ids` and answers its rows (none when it
  // failed, when an earlier slice failed, or when the slices before it
  // cover the limit).
  [[nodiscard]] operators::FrameList run(size_t index, std::span<const core::NodeId> ids);

  // Whether some slice failed so far.
  [[nodiscard]] bool failed() const { return failed_slice_.load(std::memory_order_acquire) != kNone; }
  // After every slice ran: the run's error, if it failed.
  [[nodiscard]] std::optional<QueryError> take_error();

 private:
  [[nodiscard]] QueryExpected<operators::FrameList> drain(std::span<const core::NodeId> ids);
  void fail(size_t index, QueryError error);

  const planner::LogicalPlan& plan_;
  const core::graph::GraphAccess& graph_;
  const operators::ExecContext& ctx_;
  std::shared_ptr<const frame::QueryContext> query_;
  SliceLimit* limit_;
  static constexpr size_t kNone = SIZE_MAX;
  std::atomic<size_t> failed_slice_{kNone};  // the lowest failing slice
  std::mutex error_mutex_;
  std::optional<QueryError> error_;  // of failed_slice_
};

// Releases every row of every list.
void release_lists(std::vector<operators::FrameList>& lists);

}  // namespace cypher::operators::pipeline_par
