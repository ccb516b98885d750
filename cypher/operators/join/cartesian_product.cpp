#include "cypher/operators/join/cartesian_product.h"

#include "core/util/try.h"
#include "cypher/operators/build_operator.h"

namespace cypher::operators::join {

frame::Frame combine_rows(const frame::Frame& left, const frame::Frame& right) {
  frame::Frame out = left.clone();
  for (size_t i = 0; i < right.size() && i < out.size(); ++i)
    if (!right[i].is_null()) out[i] = right[i];
  return out;
}

operators::PullResult CartesianProduct::next(core::graph::GraphAccess& graph,
                                             const operators::ExecContext& ctx) {
  if (!inputs_) {
    charge_ = frame::BudgetCharge();  // of the query bound now
    Inputs in;
    in.left = TRY(operators::drain_rows(*operators::build_operator(*node_.left), graph, ctx, &charge_));
    in.right = TRY(operators::drain_rows(*operators::build_operator(*node_.right), graph, ctx, &charge_));
    inputs_ = std::move(in);
  }
  if (inputs_->right.empty() || left_ >= inputs_->left.size()) {
    // Done: what the inputs held goes back now, not when the plan ends.
    *inputs_ = Inputs{};
    charge_.release_all();
    return std::nullopt;
  }
  frame::Frame out = combine_rows(inputs_->left[left_], inputs_->right[right_]);
  if (++right_ == inputs_->right.size()) {
    right_ = 0;
    ++left_;
  }
  if (++produced_ % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
  return out;
}

}  // namespace cypher::operators::join
