#pragma once

// EagerAggregation: grouped or global aggregation (count, sum, avg, min,
// max, collect, the percentiles, the standard deviations, with or without
// DISTINCT). Its first pull computes every result row; that pull and the
// later ones hand them out, one per pull. Limit hints are ignored: a LIMIT
// above never shortens the input that is aggregated.
//
// The result comes from the first of these that takes the aggregation:
// the batched column path (a node scan, at most one filter over it, keys
// and aggregates that are plain properties of the scanned node:
// batch_plan.h; by one text key, from the read transaction's columns where
// it keeps them: column_aggregate.h), the fast aggregation over expansions (fast_aggregate.h),
// and the general path, which drains the input and groups its rows with
// operators::aggregate::aggregate_rows. Every path gives the general path's rows, in
// its order, and its errors: a specialised path that meets data it cannot
// answer exactly (a value a numeric aggregate refuses, say) steps aside
// and the general path answers.
//
// Every error surfaces on the first pull, before any row; a failed pull
// keeps nothing.

#include <functional>

#include "cypher/operators/aggregate/batch_aggregate.h"
#include "cypher/operators/buffered_rows.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::aggregate {

class EagerAggregation final : public BufferedRows {
 public:
  // `node` must outlive the operator; the input is built on the first pull,
  // only when the general path runs.
  explicit EagerAggregation(const planner::LogicalPlan::EagerAggregation& node) : node_(node) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::EagerAggregation& node_;
};

// The general path alone: the input run (in parallel where the driver runs
// such a plan in parallel, with the pull tree's rows in its order) and its
// rows folded into their groups as they come (group_fold.h). What the
// other paths are compared with.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> aggregate_generally(
    const planner::LogicalPlan::EagerAggregation& node, core::graph::GraphAccess& graph,
    const operators::ExecContext& ctx);

// Every row of `input` in the pull tree's order, however the driver runs
// it (a pull tree, a parallel pipeline, a morsel cursor). With `charge`,
// the rows are charged to it: by a pull tree as they come, by a parallel
// run once they are all there.
[[nodiscard]] QueryExpected<operators::FrameList> drain_input_rows(const planner::LogicalPlan& input,
                                                                   core::graph::GraphAccess& graph,
                                                                   const operators::ExecContext& ctx,
                                                                   frame::BudgetCharge* charge = nullptr);

// Hands every row of `input` to `visit`, in the pull tree's order, however
// the driver runs it, holding as few as it can: a pull tree's one at a
// time, a morsel cursor's one wave at a time, a parallel run's once it has
// run (charged to the query's budget while they are held). The first error
// of the input or of `visit` ends the walk.
using RowVisitor = std::function<QueryExpected<void>(frame::Frame&)>;
[[nodiscard]] QueryExpected<void> for_each_input_row(const planner::LogicalPlan& input,
                                                     core::graph::GraphAccess& graph,
                                                     const operators::ExecContext& ctx,
                                                     const RowVisitor& visit);

// The batched column path alone: none when the plan is not of its shape or
// its data does not fit it.
[[nodiscard]] BatchOutcome aggregate_batched(const planner::LogicalPlan::EagerAggregation& node,
                                             const core::graph::GraphAccess& graph,
                                             const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate
