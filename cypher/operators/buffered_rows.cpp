/*
 * Runs compute once and serves its rows from HeldRows, which also takes over the memory charge
 * built up on the way. Small growth gathers in pending_, so the budget is not asked for every row.
 */
#include "cypher/operators/buffered_rows.h"

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/frame/row_bytes.h"

namespace cypher::operators {

operators::PullResult BufferedRows::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> rows = TRY(compute(graph, ctx));
    // Work that ran past the deadline fails even when its last stretch had
    // no check of its own.
    TRY(operators::check_query_deadline());
    // Growth still below one step is charged here, before the charge moves into the held rows.
    if (pending_ != 0) TRY(charge().grow(std::exchange(pending_, 0)));
    rows_.emplace(std::move(rows), std::move(charge()));
  }
  return rows_->next();
}

QueryExpected<std::vector<frame::Frame>> BufferedRows::drain_input(core::graph::GraphAccess& graph,
                                                                   const operators::ExecContext& ctx) {
  VERIFY(input_.has_value());
  return input_->drain(graph, ctx, &charge());
}

QueryExpected<void> BufferedRows::charge_growth(uint64_t before, uint64_t after) {
  // A row that shrank gives nothing back here.
  if (after <= before) return {};
  pending_ += after - before;
  if (pending_ < frame::kChargeStep) return {};
  return charge().grow(std::exchange(pending_, 0));
}

frame::BudgetCharge& BufferedRows::charge() {
  if (!charge_) charge_.emplace();
  return *charge_;
}

}  // namespace cypher::operators
