/*
 * Yields one row and then the end, with done_ as the only state that changes.
 */
#include "cypher/operators/scan/empty_row.h"

namespace cypher::operators::scan {

operators::PullResult EmptyRow::next(core::graph::GraphAccess&, const operators::ExecContext& ctx) {
  if (done_) return std::nullopt;
  done_ = true;
  // Cloned because the start row is only borrowed.
  if (start_ != nullptr) return start_->clone();
  return frame::take_row_sized(ctx.width());
}

}  // namespace cypher::operators::scan
