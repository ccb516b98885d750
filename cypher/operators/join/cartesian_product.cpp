#include "cypher/operators/join/cartesian_product.h"

#include "core/util/try.h"

namespace cypher::operators::join {

frame::Frame combine_rows(const frame::Frame& left, const frame::Frame& right) {
  frame::Frame out = left.clone();
  for (size_t i = 0; i < right.size() && i < out.size(); ++i)
    if (!right[i].is_null()) out[i] = right[i];
  return out;
}

operators::PullResult CartesianProduct::next_left(core::graph::GraphAccess& graph,
                                                  const operators::ExecContext& ctx) {
  if (held_left_) {
    if (held_at_ >= held_left_->size()) return std::nullopt;
    return std::move((*held_left_)[held_at_++]);
  }
  return left_input_->next(graph, ctx);
}

QueryExpected<void> CartesianProduct::start(core::graph::GraphAccess& graph,
                                            const operators::ExecContext& ctx) {
  charge_ = frame::BudgetCharge();  // of the query bound now
  left_input_ = left_.build();
  if (node_.left->has_writes() || node_.right->has_writes()) {
    held_left_ = TRY(operators::drain_rows(*left_input_, graph, ctx, &charge_));
    left_input_.reset();
    left_row_ = TRY(next_left(graph, ctx));
  } else {
    // The left input's first error still comes before any of the right's.
    left_row_ = TRY(next_left(graph, ctx));
  }
  right_ = TRY(right_input_.drain(graph, ctx, &charge_));
  if (right_.empty() && left_row_ && left_input_) {
    // No combination, but the left input runs to its end as a drain would,
    // for its errors.
    while (TRY(next_left(graph, ctx))) {
    }
  }
  return {};
}

operators::PullResult CartesianProduct::next(core::graph::GraphAccess& graph,
                                             const operators::ExecContext& ctx) {
  if (!started_) {
    started_ = true;
    TRY(start(graph, ctx));
  }
  if (right_.empty() || !left_row_) {
    // Done: what was held goes back now, not when the plan ends.
    left_row_.reset();
    left_input_.reset();
    held_left_.reset();
    right_ = std::vector<frame::Frame>();
    charge_.release_all();
    return std::nullopt;
  }
  frame::Frame out = combine_rows(*left_row_, right_[right_at_]);
  if (++right_at_ == right_.size()) {
    right_at_ = 0;
    left_row_ = TRY(next_left(graph, ctx));
  }
  if (++produced_ % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
  return out;
}

}  // namespace cypher::operators::join
