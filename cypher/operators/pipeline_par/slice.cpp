/*
 * Runs one slice of ids through a fresh operator tree and settles which slices still matter.
 * SliceRun::run skips a slice that a lower failure or the limit has made useless; otherwise drain
 * hands the ids to the scan through the thread's morsel input and pulls the rows. The outcome goes
 * to SliceLimit::record or to fail, which later slices consult, and take_error gives the verdict
 * once all slices are done.
 */
#include "cypher/operators/pipeline_par/slice.h"

#include "core/graph/read_only_morsel_graph.h"
#include "core/util/try.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/morsel_input.h"

namespace cypher::operators::pipeline_par {

SliceLimit::SliceLimit(uint64_t limit, size_t slices)
    : limit_(limit), slices_(slices), rows_(std::make_unique<std::atomic<uint64_t>[]>(slices)) {
  for (size_t i = 0; i < slices; ++i) rows_[i].store(kUnknown, std::memory_order_relaxed);
}

// Unfinished slices count as nothing, so the answer may be false too long but never true too
// early. With a limit of 10 and rows 6, unknown, 5, slice 2 is not covered (6) and slice 3 is
// (11).
bool SliceLimit::covered_before(size_t slice) const {
  uint64_t total = 0;
  for (size_t i = 0; i < slice && i < slices_; ++i) {
    const uint64_t rows = rows_[i].load(std::memory_order_acquire);
    if (rows == kUnknown) continue;
    total += rows;
    if (total >= limit_) return true;
  }
  return total >= limit_;
}

void SliceLimit::record(size_t slice, uint64_t rows) {
  if (slice < slices_) rows_[slice].store(rows, std::memory_order_release);
}

SliceRun::SliceRun(const planner::LogicalPlan& plan, const core::graph::GraphAccess& graph,
                   const operators::ExecContext& ctx, std::shared_ptr<const frame::QueryContext> query,
                   SliceLimit* limit)
    : plan_(plan), graph_(graph), ctx_(ctx), query_(std::move(query)), limit_(limit) {}

QueryExpected<operators::FrameList> SliceRun::drain(std::span<const core::NodeId> ids) {
  // Checked before the input is set, so a timeout here leaves no slice on the thread.
  TRY(operators::check_query_deadline());
  operators::set_morsel_input(std::vector<core::NodeId>(ids.begin(), ids.end()));
  QueryExpected<operators::FrameList> rows = [&] {
    core::graph::ReadOnlyMorselGraph view(graph_);
    operators::OperatorPtr op = operators::build_operator(plan_);
    return operators::drain_rows(*op, view, ctx_);
  }();
  // A pipeline whose scan was never pulled leaves its slice behind.
  (void)operators::take_morsel_input();
  return rows;
}

operators::FrameList SliceRun::run(size_t index, std::span<const core::NodeId> ids) {
  // Strictly lower: slices before the failing one must still run, as they may fail themselves or
  // cover the limit.
  if (failed_slice_.load(std::memory_order_acquire) < index) return {};
  if (limit_ != nullptr && limit_->covered_before(index)) return {};
  std::optional<frame::QueryContextScope> binding;
  if (query_ != nullptr && frame::current_query_context() != query_.get()) binding.emplace(query_);
  QueryExpected<operators::FrameList> rows = drain(ids);
  if (!rows) {
    fail(index, std::move(rows.error()));
    return {};
  }
  if (limit_ != nullptr) limit_->record(index, rows->size());
  return std::move(*rows);
}

// Keeps the lowest failure: if slices 5, 3 and 7 fail in that order, the error of 3 remains. The
// mutex keeps index and error in step.
void SliceRun::fail(size_t index, QueryError error) {
  std::lock_guard lock(error_mutex_);
  if (index >= failed_slice_.load(std::memory_order_relaxed)) return;
  error_ = std::move(error);
  failed_slice_.store(index, std::memory_order_release);
}

// Moves the error out, so it is meant to be called once.
std::optional<QueryError> SliceRun::take_error() {
  const size_t failed = failed_slice_.load(std::memory_order_acquire);
  if (failed == kNone) return std::nullopt;
  // The pull tree stops at the limit before it reaches a later failure.
  if (limit_ != nullptr && limit_->covered_before(failed)) return std::nullopt;
  std::lock_guard lock(error_mutex_);
  return std::move(error_);
}

void release_lists(std::vector<operators::FrameList>& lists) {
  for (operators::FrameList& list : lists) list.clear();
  lists.clear();
}

}  // namespace cypher::operators::pipeline_par
