/*
 * Cuts a chain's source ids into chunks, runs a private copy of the chain over each, and turns the
 * chunks' rows into one answer. run_pipeline first sizes the chunks and decides whether each may
 * drop rows early, then joins a process-wide count that sends it either to the pool or to a single
 * run on the calling thread. Slice failures gather in SliceRun and key failures in a local error;
 * both are checked before the merge. The merge sorts, then removes duplicates, then cuts to the
 * limit, and that order matters.
 */
#include "cypher/operators/pipeline_par/run_pipeline.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/flow/sort.h"
#include "cypher/operators/pipeline_par/node_top.h"
#include "cypher/operators/pipeline_par/slice.h"
#include "cypher/operators/sort_rows.h"

namespace cypher::operators::pipeline_par {

namespace {

using operators::FrameList;

// Shared by the whole process and changed only by PipelineCount, whose destructor lowers it again
// on early error returns too.
std::atomic<size_t> fanning_out{0};

// Passes no context because the calling thread is already bound to the query, and no SliceLimit
// because slice 0 has no earlier slices that could cover a limit.
QueryExpected<FrameList> run_sequential(const planner::LogicalPlan& plan,
                                        const core::graph::GraphAccess& graph,
                                        std::span<const core::NodeId> ids,
                                        const operators::ExecContext& ctx) {
  SliceRun run(plan, graph, ctx, nullptr, nullptr);
  FrameList rows = run.run(0, ids);
  if (std::optional<QueryError> error = run.take_error()) return std::unexpected(std::move(*error));
  return rows;
}

}  // namespace

PipelineCount::PipelineCount() : before_(fanning_out.fetch_add(1, std::memory_order_acq_rel)) {}

PipelineCount::~PipelineCount() { fanning_out.fetch_sub(1, std::memory_order_acq_rel); }

size_t morsel_size_for_depth(uint64_t depth) {
  if (depth <= 1) return 65536;
  if (depth == 2) return 16384;
  if (depth == 3) return 4096;
  return 2048;
}

// With 8 threads and a morsel size of 65536, 10000 ids give chunks of 1250. 600000 ids exceed
// 524288, but 600000 / 32 + 1 = 18751 is below the morsel size, so chunks are 65536 long. 4000000
// ids give 125001, hence 32 chunks. The result is at least 1, so callers can divide by it even for
// zero ids.
size_t pipeline_chunk_length(size_t ids, size_t threads, size_t morsel_size) {
  threads = std::max<size_t>(threads, 1);
  if (ids > threads * morsel_size) return std::max(ids / (4 * threads) + 1, morsel_size);
  return std::max<size_t>(ids / threads, 1);
}

size_t active_parallel_pipelines() { return fanning_out.load(std::memory_order_relaxed); }

void sort_gathered_rows(FrameList& rows, const planner::LogicalPlan& plan,
                        const core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  const std::optional<std::vector<ast::SortItem>> items = find_sort_items(plan);
  if (!items || rows.size() < 2) return;
  // The Sort operator's own rule, with each row's keys evaluated once.
  std::vector<CypherValue> keys;
  // Keys lie flat, row after row: item j of row r is at r * items->size() + j.
  keys.reserve(rows.size() * items->size());
  for (const frame::Frame& row : rows)
    for (const ast::SortItem& item : *items) keys.push_back(operators::sort_key(item, row, graph, ctx));
  // Row numbers are sorted instead of frames, so the frames stay in place until the final order is
  // known and each moves into it once.
  std::vector<uint64_t> positions(rows.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  operators::sort_rows(positions, *items, keys);
  FrameList sorted;
  sorted.reserve(rows.size());
  for (const uint64_t position : positions) sorted.push_back(std::move(rows[position]));
  rows = std::move(sorted);
}

QueryExpected<void> keep_first_sorted(FrameList& rows, std::span<const ast::SortItem> items, uint64_t k,
                                      const core::graph::GraphAccess& graph,
                                      const operators::ExecContext& ctx) {
  // A list already within k is left as it is, without evaluating any key.
  if (rows.size() <= k) return {};
  flow::TopRows top(items, k);
  for (frame::Frame& row : rows) TRY(top.add(std::move(row), graph, ctx));
  rows = TRY(top.take_in_input_order(graph, ctx));
  return {};
}

QueryExpected<PipelineRows> run_pipeline(const planner::LogicalPlan& plan,
                                         const core::graph::GraphAccess& graph,
                                         std::span<const core::NodeId> ids, const PipelineMatch& match,
                                         const operators::ExecContext& ctx) {
  const size_t threads = std::max<unsigned>(core::parallel::current_concurrency(), 1);
  const size_t chunk =
      pipeline_chunk_length(ids.size(), threads, morsel_size_for_depth(pipeline_depth(plan)));
  const std::optional<uint64_t> limit = find_pipeline_limit(plan);
  // Under a sort and a limit each chunk keeps only what the cut could keep.
  std::optional<std::vector<ast::SortItem>> top_items;
  // DISTINCT rules the early cut out: with a limit of 2, a chunk holding a, a, b would keep a, a
  // and lose b, which the answer needs.
  if (match.sort && !match.distinct && limit && *limit <= flow::kTopRows) top_items = find_sort_items(plan);
  const std::shared_ptr<const frame::QueryContext> query = frame::shared_query_context();
  // Keys fail only on the deadline, which then is the run's answer.
  std::mutex top_mutex;
  std::optional<QueryError> top_error;
  // Runs on workers after SliceRun::run has returned and dropped its own binding, so the query's
  // context is bound again here while the keys are evaluated.
  const auto keep_top = [&](FrameList& rows) {
    if (!top_items) return;
    std::optional<frame::QueryContextScope> binding;
    if (query != nullptr && frame::current_query_context() != query.get()) binding.emplace(query);
    if (QueryExpected<void> kept = keep_first_sorted(rows, *top_items, *limit, graph, ctx); !kept) {
      const std::lock_guard lock(top_mutex);
      if (!top_error) top_error = std::move(kept.error());
    }
  };
  // A chain sorting a scan by stored keys picks its nodes from the keys and
  // builds rows for the picked ones only.
  std::optional<NodeTopSort> node_top;
  if (top_items) node_top = match_node_top(plan, *match.source, *limit, graph);
  // Done once before the fan-out, since the chunks all read the same node_top.
  if (node_top) attach_node_columns(*node_top, graph, ids.size());
  const aggregate::Deadline deadline = aggregate::Deadline::of_current_query();
  // No value means the slice runs whole, while an empty vector means it runs over no ids. A failed
  // pick answers the latter, as its error already decides the run.
  const auto picked_ids =
      [&](std::span<const core::NodeId> slice) -> std::optional<std::vector<core::NodeId>> {
    if (!node_top) return std::nullopt;
    QueryExpected<std::optional<std::vector<core::NodeId>>> picked =
        pick_node_top(*node_top, graph, slice, deadline);
    if (picked) return std::move(*picked);
    const std::lock_guard lock(top_mutex);
    if (!top_error) top_error = std::move(picked.error());
    return std::vector<core::NodeId>{};
  };

  std::vector<FrameList> lists;
  {
    const PipelineCount count;
    // With 8 threads, calls that find 0 to 3 others in progress fan out and one that finds 4 does
    // not. With one thread the bound is 0, so every call runs sequentially.
    if (count.before() >= threads / 2) {
      const std::optional<std::vector<core::NodeId>> picked = picked_ids(ids);
      FrameList rows =
          TRY(run_sequential(plan, graph, picked ? std::span<const core::NodeId>(*picked) : ids, ctx));
      keep_top(rows);
      lists.push_back(std::move(rows));
    } else {
      // Rounds up, so the last chunk may be shorter: 10001 ids in chunks of 1250 make 9 chunks,
      // the last with one id.
      const size_t chunks = (ids.size() + chunk - 1) / chunk;
      std::optional<SliceLimit> cut;
      // With a sort or DISTINCT every chunk runs in full: which rows survive
      // is known only after the merge.
      if (limit && !match.sort && !match.distinct) cut.emplace(*limit, chunks);
      SliceRun run(plan, graph, ctx, query, cut ? &*cut : nullptr);
      // Sized before the fan-out so that each chunk writes only its own element, which needs no
      // lock and keeps chunk order whichever finishes first.
      lists.resize(chunks);
      core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          const std::span<const core::NodeId> slice =
              ids.subspan(i * chunk, std::min(chunk, ids.size() - i * chunk));
          const std::optional<std::vector<core::NodeId>> picked = picked_ids(slice);
          lists[i] = run.run(i, picked ? std::span<const core::NodeId>(*picked) : slice);
          keep_top(lists[i]);
        }
      });
      if (std::optional<QueryError> error = run.take_error()) {
        release_lists(lists);
        return std::unexpected(std::move(*error));
      }
    }
  }
  // Read without the mutex, as the chunks have finished by now.
  if (top_error) {
    release_lists(lists);
    return std::unexpected(std::move(*top_error));
  }

  if (!match.sort && !match.distinct && !limit) return PipelineRows(std::move(lists));
  FrameList rows;
  size_t total = 0;
  for (const FrameList& list : lists) total += list.size();
  rows.reserve(total);
  for (FrameList& list : lists)
    for (frame::Frame& row : list) rows.push_back(std::move(row));
  lists.clear();
  if (match.sort) sort_gathered_rows(rows, plan, graph, ctx);
  // The DISTINCT projection's rows hold its columns only, so whole rows
  // are its keys.
  if (match.distinct) rows = TRY(operators::distinct_frames(std::move(rows)));
  // The cut comes last because duplicates must not use up the limit: a, a, b with DISTINCT and a
  // limit of 2 answers a, b.
  if (limit && rows.size() > *limit) rows.resize(*limit);
  return PipelineRows(std::move(rows));
}

}  // namespace cypher::operators::pipeline_par
