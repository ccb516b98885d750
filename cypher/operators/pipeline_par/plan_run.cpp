/*
 * Starts a plan in one of several modes and, where asked, runs it to its end. start_plan checks
 * the nesting depth first, then lets run_parallel choose under a shareable handle between gathered
 * rows and a cursor; when it declines, or the handle is not shareable, the plan becomes a pull
 * tree. run_plan and run_plan_dropping_rows build on start_plan and drain only the tree, while
 * drain_cursor empties a cursor. The one state shared between queries is the flag that admits a
 * single small pipeline at a time.
 */
#include "cypher/operators/pipeline_par/plan_run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/graph/read_only_morsel_graph.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/operators/pipeline_par/run_pipeline.h"
#include "cypher/operators/scan/scan_node_ids.h"
#include "cypher/operators/write/streamed_load.h"

namespace cypher::operators::pipeline_par {

namespace {

using core::graph::GraphAccess;
using planner::LogicalPlan;

// Walks with its own work list instead of recursion, so measuring a very deep plan does not use up
// the call stack. The top counts as 1: a Limit over a scan gives 2.
size_t plan_depth(const LogicalPlan& plan) {
  size_t deepest = 0;
  std::vector<std::pair<const LogicalPlan*, size_t>> work{{&plan, 1}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    deepest = std::max(deepest, depth);
    for (const planner::PlanBox* child : node->children()) work.emplace_back(&**child, depth + 1);
  }
  return deepest;
}

std::atomic<bool> small_pipeline_busy{false};

QueryExpected<PlanRun> run_one_shot(const LogicalPlan& plan, const GraphAccess& sync,
                                    std::span<const core::NodeId> ids, const PipelineMatch& match,
                                    const operators::ExecContext& ctx) {
  PipelineRows rows = TRY(run_pipeline(plan, sync, ids, match, ctx));
  if (auto* merged = std::get_if<operators::FrameList>(&rows))
    return PlanRun{PlanRun::Rows{std::move(*merged)}};
  return PlanRun{PlanRun::Chunks{std::move(std::get<std::vector<operators::FrameList>>(rows))}};
}

// The source ids of a matched pipeline. An index range is read by the
// range scan itself, over the workers' view, so its value, bounds and
// errors are the pull tree's.
QueryExpected<ScanNodeIds> pipeline_source_ids(const PipelineMatch& match, const GraphAccess& sync,
                                               const operators::ExecContext& ctx) {
  if (const auto* scan = match.source->get_if<LogicalPlan::AllNodesScan>())
    return scan_node_ids(sync, scan->label);
  // std::get is enough here, as match_pipeline accepts no source but the two scan kinds.
  const auto& range = std::get<LogicalPlan::NodeIndexRangeScan>(match.source->node);
  const std::optional<size_t> slot = ctx.slot_of(range.variable);
  VERIFY(slot.has_value());
  ScanNodeIds source;
  core::graph::ReadOnlyMorselGraph view(sync);
  operators::OperatorPtr op = operators::build_operator(*match.source);
  operators::FrameList rows = TRY(operators::drain_rows(*op, view, ctx));
  source.own.reserve(rows.size());
  // The ids keep the order in which the scan gave its rows; the slices are cut from this list, so
  // the order of the result rests on it.
  for (const frame::Frame& row : rows) source.own.push_back(row[*slot].as_node_ref());
  return source;
}

// Chooses the mode of a plan under a shareable handle: nullopt for a pull
// tree.
QueryExpected<std::optional<PlanRun>> run_parallel(const LogicalPlan& plan, const GraphAccess& sync,
                                                   const operators::ExecContext& ctx) {
  const std::optional<PipelineMatch> match = match_pipeline(plan);
  if (!match || !parallel_merge_is_exact(plan, *match)) return std::nullopt;
  // The ids are read before the mode is settled, since their number decides it. When the answer is
  // nullopt they are dropped and the pull tree does its own scan.
  ScanNodeIds source = TRY(pipeline_source_ids(*match, sync, ctx));
  const std::span<const core::NodeId> ids = source.ids();
  // Depth 2 is reached by two single-hop expands or by one distinct expansion of up to 2 hops;
  // such chains are held to kSmallPipelineIds instead.
  const size_t threshold = pipeline_depth(plan) >= 2 ? kSmallPipelineIds : kParallelPipelineIds;
  if (ids.size() < threshold) return std::nullopt;
  const bool merges = match->sort || match->distinct || find_pipeline_limit(plan).has_value();
  if (!merges && ids.size() < kParallelPipelineIds) return std::nullopt;
  if (!merges) {
    // Without a sort, DISTINCT or limit there is nothing to redo over all rows, so they can be
    // handed out in waves. The cursor outlives this call, hence the cloned plan and the ids moved
    // out of `source`; `ids` must not be read after that.
    return PlanRun{
        PlanRun::Cursor{std::make_unique<MorselCursor>(std::move(source).take(), ctx, plan.clone())}};
  }
  if (ids.size() >= kParallelPipelineIds) return TRY(run_one_shot(plan, sync, ids, *match, ctx));
  const SmallPipelineTurn turn;
  // A query that finds the turn taken does not wait but runs as a pull tree. The turn is held
  // until run_one_shot has returned, because `turn` is destroyed only on leaving the function.
  if (!turn.taken()) return std::nullopt;
  return TRY(run_one_shot(plan, sync, ids, *match, ctx));
}

}  // namespace

SmallPipelineTurn::SmallPipelineTurn() {
  bool expected = false;
  taken_ = small_pipeline_busy.compare_exchange_strong(expected, true);
}

SmallPipelineTurn::~SmallPipelineTurn() {
  // Only the holder clears the flag; otherwise a refused turn would end the one still running.
  if (taken_) small_pipeline_busy.store(false);
}

QueryExpected<PlanRun::Chunks> drain_cursor(MorselCursor& cursor, const GraphAccess& graph) {
  const GraphAccess* sync = graph.as_sync_graph();
  VERIFY(sync != nullptr);  // a cursor is only made over a shareable handle
  PlanRun::Chunks chunks;
  for (;;) {
    std::optional<std::vector<operators::FrameList>> wave = TRY(morsel_wave(cursor, *sync));
    if (!wave) return chunks;
    // Lists are appended wave by wave, which keeps the cursor's row order. If a later wave fails,
    // the lists gathered so far are dropped with the error.
    for (operators::FrameList& list : *wave) chunks.lists.push_back(std::move(list));
  }
}

QueryExpected<void> check_plan_depth(const LogicalPlan& plan) {
  // A plan of exactly kMaxPlanDepth levels still passes.
  if (plan_depth(plan) > kMaxPlanDepth)
    return std::unexpected(QueryError::semantic(
        fmt::format("query too complex: its plan nests more than {} operators", kMaxPlanDepth)));
  return {};
}

QueryExpected<PlanRun> run_plan(const LogicalPlan& plan, GraphAccess& graph,
                                const operators::ExecContext& ctx, frame::BudgetCharge* charge) {
  PlanRun run = TRY(start_plan(plan, graph, ctx));
  auto* tree = std::get_if<PlanRun::Tree>(&run.outcome);
  // Parallel outcomes go back as they are, so a caller must be ready for Chunks or a Cursor as
  // well as Rows.
  if (tree == nullptr) return run;
  operators::FrameList frames = TRY(operators::drain_rows(*tree->root, graph, ctx, charge));
  return PlanRun{PlanRun::Rows{std::move(frames)}};
}

QueryExpected<PlanRun> run_plan_dropping_rows(const LogicalPlan& plan, GraphAccess& graph,
                                              const operators::ExecContext& ctx) {
  if (const std::optional<write::StreamedLoad> load = write::streamed_load(plan)) {
    // This path does not go through start_plan, so the depth has to be checked here, before any
    // operator is built.
    TRY(check_plan_depth(plan));
    const OperatorPtr rows = operators::build_operator(*load->rows);
    TRY(write::run_streamed_load(*load, *rows, graph, ctx));
    return PlanRun{PlanRun::Rows{}};
  }
  PlanRun run = TRY(start_plan(plan, graph, ctx));
  auto* tree = std::get_if<PlanRun::Tree>(&run.outcome);
  if (tree == nullptr) return run;
  // Each frame is released before the next pull, so the result never piles up in memory. Counting
  // from 1 puts the first deadline check after kDeadlineInterval rows, not after the first.
  for (uint64_t rows = 1;; ++rows) {
    const std::optional<frame::Frame> row = TRY(tree->root->next(graph, ctx));
    if (!row) break;
    if (rows % operators::kDeadlineInterval == 0) TRY(check_query_deadline());
  }
  return PlanRun{PlanRun::Rows{}};
}

QueryExpected<PlanRun> start_plan(const LogicalPlan& plan, GraphAccess& graph,
                                  const operators::ExecContext& ctx) {
  TRY(check_plan_depth(plan));
  if (const GraphAccess* sync = graph.as_sync_graph()) {
    // An error ends the query here; only nullopt falls through to the pull tree.
    std::optional<PlanRun> run = TRY(run_parallel(plan, *sync, ctx));
    if (run) return std::move(*run);
  }
  return PlanRun{PlanRun::Tree{operators::build_operator(plan)}};
}

}  // namespace cypher::operators::pipeline_par
