#include "cypher/operators/flow/unwind.h"

#include <vector>

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"

namespace cypher::operators::flow {

namespace {

// How many values of a range go out between two readings of the deadline.
constexpr uint64_t kRangeDeadlineInterval = 4096;

// The call of UNWIND range(start, end[, step]), which is unwound without
// building its list.
const ast::Expr::FunctionCall* range_call(const ast::Expr& e) {
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  if (call == nullptr || call->distinct || call->name != "range") return nullptr;
  if (call->args.size() != 2 && call->args.size() != 3) return nullptr;
  return call;
}

}  // namespace

operators::PullResult Unwind::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!alias_slot_) {
    alias_slot_ = ctx.slot_of(node_.alias);
    if (!alias_slot_)
      return std::unexpected(QueryError::runtime(fmt::format("UNWIND alias '{}' has no slot", node_.alias))
                                 .with_kind(QueryError::Kind::Internal));
  }
  while (!range_ && next_index_ >= pending_.size()) {
    std::optional<frame::Frame> row = TRY(input_->next(graph, ctx));
    if (!row) return std::nullopt;
    if (const ast::Expr::FunctionCall* call = range_call(node_.expr)) {
      // The values the list would hold, with range()'s own errors, one at
      // a time: a range far larger than memory streams (and meets the
      // deadline) instead of being refused.
      std::vector<CypherValue> args;
      args.reserve(call->args.size());
      for (const ast::Expr& arg : call->args) args.push_back(TRY(eval::eval_expr(arg, *row, graph, ctx)));
      const functions::IntegerRange range = TRY(functions::integer_range(args));
      if (range.empty) continue;
      range_ = range;
      current_ = std::move(row);
      break;
    }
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
  if (range_) {
    if (++range_values_ % kRangeDeadlineInterval == 0) TRY(operators::check_query_deadline());
    out[*alias_slot_] = frame::FrameValue::from_value(CypherValue(range_->start));
    if (range_->more == 0) {
      range_.reset();
    } else {
      --range_->more;
      range_->start = core::util::wrapping_add(range_->start, range_->step);
    }
    return out;
  }
  out[*alias_slot_] = frame::FrameValue::from_value(std::move(pending_[next_index_++]));
  return out;
}

}  // namespace cypher::operators::flow
