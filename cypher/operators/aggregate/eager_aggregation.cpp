#include "cypher/operators/aggregate/eager_aggregation.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/operators/aggregate/aggregate_rows.h"
#include "cypher/operators/aggregate/batch_aggregate.h"
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/aggregate/column_aggregate.h"
#include "cypher/operators/aggregate/fast_aggregate.h"
#include "cypher/operators/pipeline_par/plan_run.h"

namespace cypher::operators::aggregate {

using core::graph::GraphAccess;
using operators::FrameList;

QueryExpected<FrameList> drain_input_rows(const planner::LogicalPlan& input, GraphAccess& graph,
                                          const operators::ExecContext& ctx, frame::BudgetCharge* charge) {
  pipeline_par::PlanRun run = TRY(pipeline_par::run_plan(input, graph, ctx, charge));
  if (auto* rows = std::get_if<pipeline_par::PlanRun::Rows>(&run.outcome)) return std::move(rows->frames);
  if (auto* cursor = std::get_if<pipeline_par::PlanRun::Cursor>(&run.outcome))
    run.outcome = TRY(pipeline_par::drain_cursor(*cursor->cursor, graph));
  auto& chunks = std::get<pipeline_par::PlanRun::Chunks>(run.outcome);
  size_t total = 0;
  for (const FrameList& list : chunks.lists) total += list.size();
  if (charge != nullptr)
    TRY(charge->grow(total * (sizeof(frame::Frame) + ctx.width() * sizeof(frame::FrameValue))));
  if (chunks.lists.size() == 1) return std::move(chunks.lists.front());
  FrameList rows;
  rows.reserve(total);
  for (FrameList& list : chunks.lists)
    for (frame::Frame& row : list) rows.push_back(std::move(row));
  return rows;
}

QueryExpected<std::vector<frame::Frame>> aggregate_generally(
    const planner::LogicalPlan::EagerAggregation& node, GraphAccess& graph,
    const operators::ExecContext& ctx) {
  // The rows are held while they are grouped, and charged as they come.
  frame::BudgetCharge charge;
  const FrameList rows = TRY(drain_input_rows(*node.input, graph, ctx, &charge));
  return operators::aggregate::aggregate_rows(rows, node.keys, node.aggregations, graph, ctx);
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
  std::optional<std::vector<frame::Frame>> rows = TRY(aggregate_batched(node_, graph, ctx));
  if (rows) return std::move(*rows);
  rows = TRY(fast_aggregate(node_, graph, ctx));
  if (rows) return std::move(*rows);
  return aggregate_generally(node_, graph, ctx);
}

}  // namespace cypher::operators::aggregate
