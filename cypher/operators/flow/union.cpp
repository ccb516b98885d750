#include "cypher/operators/flow/union.h"

#include <iterator>

#include "core/util/try.h"
#include "cypher/executor/build_operator.h"
#include "cypher/executor/distinct_frames.h"

namespace cypher::operators::flow {

executor::PullResult Union::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> rows;
    {
      executor::OperatorPtr left = executor::build_operator(*node_.left);
      rows = TRY(executor::drain_rows(*left, graph, ctx));
    }
    executor::OperatorPtr right = executor::build_operator(*node_.right);
    std::vector<frame::Frame> right_rows = TRY(executor::drain_rows(*right, graph, ctx));
    right.reset();
    rows.reserve(rows.size() + right_rows.size());
    std::move(right_rows.begin(), right_rows.end(), std::back_inserter(rows));
    if (!node_.all) rows = executor::distinct_frames(std::move(rows));
    rows_ = std::move(rows);
  }
  if (next_row_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[next_row_++]);
}

}  // namespace cypher::operators::flow
