#include "cypher/operators/filter/filter.h"

#include "core/util/try.h"
#include "cypher/bytecode/compiler.h"
#include "cypher/bytecode/interpreter.h"
#include "cypher/executor/eval_expr.h"

namespace cypher::operators::filter {

bool keeps_row(const CypherValue& value) {
  if (value.is_null()) return false;
  if (value.kind() == CypherValue::Kind::Bool) return value.as_bool();
  return true;
}

QueryExpected<bool> predicate_holds(const bytecode::Program* program, const ast::Expr& predicate,
                                    const frame::Frame& row, const core::graph::GraphAccess& graph,
                                    const executor::ExecContext& ctx) {
  if (program != nullptr) return bytecode::run_predicate(*program, row, graph);
  const CypherValue value = TRY(executor::eval_expr(predicate, row, graph, ctx));
  return keeps_row(value);
}

executor::PullResult Filter::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (std::holds_alternative<NotCompiled>(program_)) {
    if (std::optional<bytecode::Program> compiled = bytecode::compile(predicate_, ctx))
      program_ = std::move(*compiled);
    else
      program_ = Evaluated{};
  }
  const bytecode::Program* program = std::get_if<bytecode::Program>(&program_);
  for (;;) {
    std::optional<frame::Frame> row = TRY(input_->next(graph, ctx));
    if (!row) return std::nullopt;
    // A dropped row goes back to the pool as it leaves scope.
    if (TRY(predicate_holds(program, predicate_, *row, graph, ctx))) return row;
  }
}

}  // namespace cypher::operators::filter
