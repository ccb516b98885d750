/*
 * Evaluates an expression for callers that have no slot row: a layout and a frame are built for
 * the one call and passed to eval_expr, and the count helper reuses that path with an empty map.
 */
#include "cypher/eval/row_helpers.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"

namespace cypher::eval {

QueryExpected<CypherValue> eval_on_map(const ast::Expr& expr, const ValueMap& row,
                                       const core::graph::GraphAccess& graph) {
  frame::FrameLayout layout = frame::FrameLayout::from_map(row);
  // Must come before the frame is built: x in [x IN l | x] needs a slot too.
  layout.add_expr_variables(expr);
  const frame::Frame frame = frame::frame_from_map(row, layout);
  return eval_expr(expr, frame, graph, layout);
}

QueryExpected<int64_t> eval_count_expr(const ast::Expr& expr, const core::graph::GraphAccess& graph) {
  const CypherValue value = TRY(eval_on_map(expr, ValueMap{}, graph));
  if (value.kind() != CypherValue::Kind::Integer)
    return std::unexpected(QueryError::type(fmt::format("expected integer, got {}", value.type_name())));
  return value.as_int();
}

}  // namespace cypher::eval
