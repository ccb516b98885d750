/*
 * Caps the rows of an input, with the count evaluated once, on the first pull. StreamingLimit
 * counts rows as they pass, while DrainedLimit collects the whole input, cuts it and then serves
 * it from rows_.
 */
#include "cypher/operators/flow/limit.h"

#include "core/util/try.h"
#include "cypher/operators/flow/skip.h"

namespace cypher::operators::flow {

operators::PullResult StreamingLimit::next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) {
  if (!count_) {
    count_ = TRY(evaluate_count(node_.count, "LIMIT", graph));
    input_->set_limit_hint(*count_);
  }
  // Tested before pulling, so a count of 0 never pulls the input.
  if (handed_out_ >= *count_) return std::nullopt;
  std::optional<frame::Frame> row = TRY(input_->next(graph, ctx));
  if (row) ++handed_out_;
  return row;
}

operators::PullResult DrainedLimit::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    const uint64_t count = TRY(evaluate_count(node_.count, "LIMIT", graph));
    frame::BudgetCharge charge;
    std::vector<frame::Frame> rows = TRY(input_.drain(graph, ctx, &charge));
    if (rows.size() > count) {
      // Holding less never fails.
      (void)charge.hold(charge.charged() / rows.size() * count);
      rows.resize(count);
    }
    rows_.emplace(std::move(rows), std::move(charge));
  }
  return rows_->next();
}

}  // namespace cypher::operators::flow
