#pragma once

// Sort: ORDER BY. The first pull drains the input, computes one key per row
// and item, sorts the row positions stably and moves each row once into its
// place; later pulls hand the rows out. Keys are evaluated per row, or, above
// kBatchSortRows rows whose every item reads a property of a node variable,
// read from the graph in one batch per variable, compared as raw integers
// when a single variable's values are all integers. Every way gives the
// order evaluation gives. Under a limit of k rows (a limit hint of at most
// kTopRows), the first k rows of that order are picked by a heap (TopRows)
// instead of sorting every row. The rows and the keys are charged to the
// query's memory budget while held.

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::flow {

// More rows than this read node property keys in batches.
inline constexpr size_t kBatchSortRows = 64;
// Limits up to this keep a heap of rows rather than sort every row.
inline constexpr uint64_t kTopRows = 1 << 16;

class Sort final : public operators::Operator {
 public:
  // `node` must outlive the operator.
  Sort(const planner::LogicalPlan::Sort& node, operators::OperatorPtr input)
      : node_(node), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;
  void set_limit_hint(uint64_t n) override { limit_ = n; }

 private:
  const planner::LogicalPlan::Sort& node_;
  operators::OperatorPtr input_;
  std::optional<uint64_t> limit_;
  std::optional<HeldRows> sorted_;
};

// The first k rows in ORDER BY order of `items` among rows offered a block
// at a time, as a stable sort of all of them and a cut to k rows would
// keep them: each row's keys are read once (in batches where the Sort
// reads them so) and a heap of k positions, ordered by keys and then by
// input position, picks the rows; the others are never sorted. That pick
// is the stable sort's only while the keys are totally ordered (no NaN,
// integers within 2^53 of zero, texts, booleans, nulls, floats); with any
// other key the rows are sorted by the Sort's own path. The rows are held
// until taken.
class TopRows {
 public:
  // Rows per block the callers offer.
  static constexpr size_t kBlock = 1024;

  TopRows(std::span<const ast::SortItem> items, uint64_t k) : items_(items), k_(k) {}

  // Offers rows that follow the ones offered before, taking them out of
  // `block`. Fails only on the deadline of the query.
  [[nodiscard]] QueryExpected<void> offer(std::vector<frame::Frame>& block,
                                          const core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx);
  // What the rows and their keys hold, for the memory budget.
  [[nodiscard]] uint64_t held_bytes() const { return bytes_; }
  // The first k rows in the sort's order (fails as sort_frames fails).
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> take_sorted(const core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx);
  // The rows the cut could keep, in the order they were offered: the first
  // k, or every row when the keys are not totally ordered.
  [[nodiscard]] std::vector<frame::Frame> take_in_input_order();

 private:
  [[nodiscard]] bool before(uint64_t a, uint64_t b) const;
  std::vector<frame::Frame> take_kept(std::vector<uint64_t> positions);

  std::span<const ast::SortItem> items_;
  uint64_t k_;
  bool plain_ = true;
  uint64_t bytes_ = 0;
  std::vector<frame::Frame> rows_;
  std::vector<CypherValue> keys_;  // row-major, items_.size() per row
  std::vector<uint64_t> heap_;     // positions; the last kept row of the order on top
};

// The first `k` rows of `input` in ORDER BY order of `items`, as
// sort_frames_evaluated would give them, holding at most k rows at a time
// (charged to `charge`). Fails on an input error, the deadline, or the
// budget.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> top_frames(operators::Operator& input,
                                                                  std::span<const ast::SortItem> items,
                                                                  uint64_t k, core::graph::GraphAccess& graph,
                                                                  const operators::ExecContext& ctx,
                                                                  frame::BudgetCharge& charge);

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
