/*
 * Answers an aggregation by trying the batched, the fast and the general strategy in that order;
 * an empty optional means a strategy steps aside, while an error ends the query at once. The
 * general strategy streams its input through for_each_input_row into a GroupFold, so it never
 * needs the input as one list. drain_input_rows is the counterpart for callers that need all rows
 * together. Both walk the alternatives of a PlanRun outcome and keep the rows in list order.
 */
#include "cypher/operators/aggregate/eager_aggregation.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/aggregate/batch_aggregate.h"
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/aggregate/column_aggregate.h"
#include "cypher/operators/aggregate/fast_aggregate.h"
#include "cypher/operators/aggregate/group_fold.h"
#include "cypher/operators/pipeline_par/plan_run.h"

namespace cypher::operators::aggregate {

using core::graph::GraphAccess;
using operators::FrameList;

QueryExpected<FrameList> drain_input_rows(const planner::LogicalPlan& input, GraphAccess& graph,
                                          const operators::ExecContext& ctx, frame::BudgetCharge* charge) {
  pipeline_par::PlanRun run = TRY(pipeline_par::run_plan(input, graph, ctx, charge));
  if (auto* rows = std::get_if<pipeline_par::PlanRun::Rows>(&run.outcome)) return std::move(rows->frames);
  // The drained lists replace the cursor inside the variant, so `cursor` must not be used after
  // this; from here on the outcome has to be Chunks, or std::get throws.
  if (auto* cursor = std::get_if<pipeline_par::PlanRun::Cursor>(&run.outcome))
    run.outcome = TRY(pipeline_par::drain_cursor(*cursor->cursor, graph));
  auto& chunks = std::get<pipeline_par::PlanRun::Chunks>(run.outcome);
  size_t total = 0;
  for (const FrameList& list : chunks.lists) total += list.size();
  // A flat estimate by row width: 1000 rows of width 5 are charged as 1000 frames plus 5000 cells,
  // without what the cells own on the heap. It is charged before the merged list is allocated.
  if (charge != nullptr)
    TRY(charge->grow(total * (sizeof(frame::Frame) + ctx.width() * sizeof(frame::FrameValue))));
  if (chunks.lists.size() == 1) return std::move(chunks.lists.front());
  FrameList rows;
  rows.reserve(total);
  for (FrameList& list : chunks.lists)
    for (frame::Frame& row : list) rows.push_back(std::move(row));
  return rows;
}

QueryExpected<void> for_each_input_row(const planner::LogicalPlan& input, GraphAccess& graph,
                                       const operators::ExecContext& ctx, const RowVisitor& visit) {
  pipeline_par::PlanRun run = TRY(pipeline_par::start_plan(input, graph, ctx));
  if (auto* tree = std::get_if<pipeline_par::PlanRun::Tree>(&run.outcome)) {
    for (;;) {
      std::optional<frame::Frame> row = TRY(tree->root->next(graph, ctx));
      if (!row) return {};
      TRY(visit(*row));
    }
  }
  // Rows that come held (a wave of a cursor, a finished parallel run) are
  // charged while they are held.
  frame::BudgetCharge charge;
  // Sizes are added up before the first visit because `visit` gets a mutable row and may move its
  // contents away.
  auto visit_held = [&](FrameList& rows) -> QueryExpected<void> {
    uint64_t bytes = 0;
    for (const frame::Frame& row : rows) bytes += frame::row_bytes(row);
    // hold takes the new total, not an increment: with 300 bytes charged, a list of 200 asks for
    // 500.
    TRY(charge.hold(charge.charged() + bytes));
    for (frame::Frame& row : rows) TRY(visit(row));
    return {};
  };
  if (auto* cursor = std::get_if<pipeline_par::PlanRun::Cursor>(&run.outcome)) {
    const GraphAccess* sync = graph.as_sync_graph();
    for (;;) {
      std::optional<std::vector<FrameList>> wave = TRY(pipeline_par::morsel_wave(*cursor->cursor, *sync));
      if (!wave) return {};
      for (FrameList& list : *wave) TRY(visit_held(list));
      // The lists of a wave live until its last row is visited, so their charges add up and go
      // together. Without this, a long scan would be charged for waves it no longer holds.
      charge.release_all();
    }
  }
  if (auto* rows = std::get_if<pipeline_par::PlanRun::Rows>(&run.outcome)) return visit_held(rows->frames);
  for (FrameList& list : std::get<pipeline_par::PlanRun::Chunks>(run.outcome).lists) TRY(visit_held(list));
  return {};
}

QueryExpected<std::vector<frame::Frame>> aggregate_generally(
    const planner::LogicalPlan::EagerAggregation& node, GraphAccess& graph,
    const operators::ExecContext& ctx) {
  // The rows are folded as they come: only the groups' states are held.
  GroupFold fold(node.keys, node.aggregations, graph, ctx);
  TRY(for_each_input_row(*node.input, graph, ctx, [&](frame::Frame& row) { return fold.add(row); }));
  return fold.finish();
}

BatchOutcome aggregate_batched(const planner::LogicalPlan::EagerAggregation& node, const GraphAccess& graph,
                               const operators::ExecContext& ctx) {
  const std::optional<BatchPlan> plan = match_batch_plan(node);
  if (!plan) return std::nullopt;
  const BatchJob job = TRY(prepare_batch_job(*plan, graph, ctx));
  switch (node.keys.size()) {
    case 0:
      return batch_aggregate_ungrouped(graph, job, plan->aggs, node.aggregations, ctx);
    case 1:
      // Only an empty optional falls through to the keyed batch fold, which reuses the same job;
      // an error leaves through TRY.
      if (std::optional<std::vector<frame::Frame>> rows =
              TRY(column_aggregate(graph, *plan, job, node.keys[0], node.aggregations, ctx)))
        return rows;
      return batch_aggregate_by_key(graph, job, plan->aggs, node.keys[0], node.aggregations, ctx);
    default:
      return batch_aggregate_by_keys(graph, job, plan->aggs, node.keys, node.aggregations, ctx);
  }
}

QueryExpected<std::vector<frame::Frame>> EagerAggregation::compute(GraphAccess& graph,
                                                                   const operators::ExecContext& ctx) {
  // A strategy that steps aside loses its partial work and the next one reads the input again, so
  // declining is only allowed while nothing has been written.
  std::optional<std::vector<frame::Frame>> rows = TRY(aggregate_batched(node_, graph, ctx));
  if (rows) return std::move(*rows);
  rows = TRY(fast_aggregate(node_, graph, ctx));
  if (rows) return std::move(*rows);
  return aggregate_generally(node_, graph, ctx);
}

}  // namespace cypher::operators::aggregate
