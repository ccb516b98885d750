#pragma once

// Sort: ORDER BY. The first pull drains the input, computes one key per row
// and item, sorts the row positions stably and moves each row once into its
// place; later pulls hand the rows out. Keys are evaluated per row, or, above
// kBatchSortRows rows whose every item reads a property of a node variable,
// read from the graph in one batch per variable, compared as raw integers
// when a single variable's values are all integers. Every way gives the
// order evaluation gives. A limit above does not shorten the sort. The rows
// and the keys are charged to the query's memory budget while held.

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

// More rows than this read node property keys in batches.
inline constexpr size_t kBatchSortRows = 64;

class Sort final : public operators::Operator {
 public:
  // `node` must outlive the operator.
  Sort(const planner::LogicalPlan::Sort& node, operators::OperatorPtr input)
      : node_(node), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan::Sort& node_;
  operators::OperatorPtr input_;
  std::optional<HeldRows> sorted_;
};

// The rows in ORDER BY order of `items` (the Sort operator's work after the
// drain). Fails only on the deadline of the query, on too many rows, or
// when its keys do not fit the query's memory budget.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> sort_frames(std::vector<frame::Frame> rows,
                                                                   std::span<const ast::SortItem> items,
                                                                   const core::graph::GraphAccess& graph,
                                                                   const operators::ExecContext& ctx);

// The same with every key evaluated (the general path the batch paths must
// agree with).
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> sort_frames_evaluated(
    std::vector<frame::Frame> rows, std::span<const ast::SortItem> items,
    const core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

}  // namespace cypher::operators::flow
