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

// The first k rows in ORDER BY order of `items` among rows added one at a
// time, as a stable sort of all of them and a cut to k rows would keep
// them (the sort's order is a strict weak order, so the k least rows by
// keys and then input position are those). Rows wait in a block until
// kBlock of them or kBlockBytes are there; then their keys are read at
// once (in batches where the Sort reads them so) and a heap of k rows
// ordered by keys and input position takes those that beat its last; the
// others are dropped at once. So it holds the k rows, their keys and one
// block. With a charge, all of it is charged to the query's budget while
// held, the block as it fills.
class TopRows {
 public:
  // Rows, and bytes of rows, per block.
  static constexpr size_t kBlock = 1024;
  static constexpr uint64_t kBlockBytes = uint64_t{1} << 20;

  // `charge` (if any) must outlive this.
  TopRows(std::span<const ast::SortItem> items, uint64_t k, frame::BudgetCharge* charge = nullptr)
      : items_(items), k_(k), charge_(charge) {}

  // Takes the row that follows those added before. Fails only on the
  // deadline or the budget of the query.
  [[nodiscard]] QueryExpected<void> add(frame::Frame row, const core::graph::GraphAccess& graph,
                                        const operators::ExecContext& ctx);
  // What the kept rows, their keys and the waiting block hold.
  [[nodiscard]] uint64_t held_bytes() const { return kept_bytes_ + block_bytes_; }
  // The first k rows in the sort's order. The charge is then what they
  // hold. Fails as add fails.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> take_sorted(const core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx);
  // The same rows in the order they were added.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> take_in_input_order(
      const core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

 private:
  // Whether the row of keys `a` added at `pa` comes before that of `b` at
  // `pb`.
  [[nodiscard]] bool before(std::span<const CypherValue> a, uint64_t pa, std::span<const CypherValue> b,
                            uint64_t pb) const;
  [[nodiscard]] bool slot_before(uint32_t a, uint32_t b) const;
  [[nodiscard]] std::span<const CypherValue> slot_keys(uint32_t slot) const;
  // Passes the waiting block through the heap.
  [[nodiscard]] QueryExpected<void> offer(const core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx);
  [[nodiscard]] QueryExpected<void> hold(uint64_t bytes);
  std::vector<frame::Frame> take(std::vector<uint32_t> slots);

  std::span<const ast::SortItem> items_;
  uint64_t k_;
  frame::BudgetCharge* charge_;
  // The block waiting, with what each row holds.
  std::vector<frame::Frame> block_;
  std::vector<uint64_t> block_row_bytes_;
  uint64_t block_bytes_ = 0;
  uint64_t block_charged_ = 0;
  // The kept rows by slot: row, input position, bytes of the row and of
  // its keys; the keys slot-major, items_.size() per slot.
  std::vector<frame::Frame> rows_;
  std::vector<uint64_t> positions_;
  std::vector<uint64_t> row_bytes_;
  std::vector<uint64_t> key_bytes_;
  std::vector<CypherValue> keys_;
  std::vector<uint32_t> heap_;  // slots; the last kept row of the order on top
  uint64_t kept_bytes_ = 0;
  uint64_t added_ = 0;
};

// The first `k` rows of `input` in ORDER BY order of `items`, as
// sort_frames_evaluated would give them, holding at most k rows and a
// block at a time (charged to `charge`). Fails on an input error, the
// deadline, or the budget.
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
