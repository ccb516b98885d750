#include "cypher/operators/buffered_rows.h"

#include "core/util/assert.h"
#include "core/util/try.h"

namespace cypher::operators {

operators::PullResult BufferedRows::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> rows = TRY(compute(graph, ctx));
    // Work that ran past the deadline fails even when its last stretch had
    // no check of its own.
    TRY(operators::check_query_deadline());
    rows_ = std::move(rows);
  }
  if (next_ >= rows_->size()) {
    // Hand the buffer back once everything is out.
    if (!rows_->empty()) std::vector<frame::Frame>().swap(*rows_);
    return std::nullopt;
  }
  return std::move((*rows_)[next_++]);
}

QueryExpected<std::vector<frame::Frame>> BufferedRows::drain_input(core::graph::GraphAccess& graph,
                                                                   const operators::ExecContext& ctx) const {
  VERIFY(input_.has_value());
  return input_->drain(graph, ctx);
}

}  // namespace cypher::operators
