#include "cypher/operators/flow/unwind.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"

namespace cypher::operators::flow {

operators::PullResult Unwind::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!alias_slot_) {
    alias_slot_ = ctx.slot_of(node_.alias);
    if (!alias_slot_)
      return std::unexpected(QueryError::runtime(fmt::format("UNWIND alias '{}' has no slot", node_.alias))
                                 .with_kind(QueryError::Kind::Internal));
  }
  while (next_index_ >= pending_.size()) {
    std::optional<frame::Frame> row = TRY(input_->next(graph, ctx));
    if (!row) return std::nullopt;
    CypherValue value = TRY(eval::eval_expr(node_.expr, *row, graph, ctx));
    if (value.is_null()) continue;
    if (value.kind() != CypherValue::Kind::List)
      return std::unexpected(
          QueryError::type(fmt::format("UNWIND expects a list, got {}", value.type_name())));
    pending_ = std::move(value.mutable_list());
    current_ = std::move(row);
    next_index_ = 0;
  }
  frame::Frame out = current_->clone();
  out[*alias_slot_] = frame::FrameValue::from_value(std::move(pending_[next_index_++]));
  return out;
}

}  // namespace cypher::operators::flow
