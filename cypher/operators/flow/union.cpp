#include "cypher/operators/flow/union.h"

#include <iterator>

#include "core/util/try.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/distinct_frames.h"

namespace cypher::operators::flow {

operators::PullResult Union::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    frame::BudgetCharge charge;
    std::vector<frame::Frame> rows;
    {
      operators::OperatorPtr left = operators::build_operator(*node_.left);
      rows = TRY(operators::drain_rows(*left, graph, ctx, &charge));
    }
    operators::OperatorPtr right = operators::build_operator(*node_.right);
    std::vector<frame::Frame> right_rows = TRY(operators::drain_rows(*right, graph, ctx, &charge));
    right.reset();
    rows.reserve(rows.size() + right_rows.size());
    std::move(right_rows.begin(), right_rows.end(), std::back_inserter(rows));
    if (!node_.all) {
      const size_t all = rows.size();
      rows = TRY(operators::distinct_frames(std::move(rows)));
      // The duplicates are gone; holding less never fails.
      if (all != 0) (void)charge.hold(charge.charged() / all * rows.size());
    }
    rows_.emplace(std::move(rows), std::move(charge));
  }
  return rows_->next();
}

}  // namespace cypher::operators::flow
