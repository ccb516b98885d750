#include "cypher/operators/flow/union.h"

#include "core/util/try.h"

namespace cypher::operators::flow {

operators::PullResult Union::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  for (;;) {
    if (!part_) {
      if (parts_started_ == 2) {
        seen_.reset();  // the keys and their charge go back at the end
        return std::nullopt;
      }
      part_ = parts_started_ == 0 ? left_.build() : right_.build();
      if (parts_started_ == 0 && !node_.all) seen_.emplace();
      ++parts_started_;
    }
    std::optional<frame::Frame> row = TRY(part_->next(graph, ctx));
    if (!row) {
      part_.reset();
      continue;
    }
    if (seen_ && !TRY(seen_->first(*row))) {
      // A long run of duplicates sends nothing up to be timed.
      if (++skipped_ % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
      continue;
    }
    return row;
  }
}

}  // namespace cypher::operators::flow
