#include "cypher/operators/join/cartesian_product.h"

#include "core/util/try.h"
#include "cypher/executor/build_operator.h"

namespace cypher::operators::join {

frame::Frame combine_rows(const frame::Frame& left, const frame::Frame& right) {
  frame::Frame out = left.clone();
  for (size_t i = 0; i < right.size() && i < out.size(); ++i)
    if (!right[i].is_null()) out[i] = right[i];
  return out;
}

executor::PullResult CartesianProduct::next(core::graph::GraphAccess& graph,
                                            const executor::ExecContext& ctx) {
  if (!rows_) {
    const std::vector<frame::Frame> left = TRY(executor::drain_plan(*node_.left, graph, ctx));
    const std::vector<frame::Frame> right = TRY(executor::drain_plan(*node_.right, graph, ctx));
    std::vector<frame::Frame> out;
    for (const frame::Frame& l : left) {
      for (const frame::Frame& r : right) {
        out.push_back(combine_rows(l, r));
        if (out.size() % executor::kDeadlineInterval == 0) TRY(executor::check_query_deadline());
      }
    }
    rows_ = std::move(out);
  }
  if (cursor_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[cursor_++]);
}

}  // namespace cypher::operators::join
