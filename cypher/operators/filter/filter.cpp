/*
 * Passes on the input rows whose predicate keeps them. The first pull settles how the predicate
 * runs: program_ leaves NotCompiled for a compiled program or for Evaluated, and does not go back.
 * With a program, an IdListScan as input and a read-only handle, next hands over to next_of_scan,
 * which works through kept_ and refills it block by block; otherwise it pulls and tests one row at
 * a time through predicate_holds. Both paths step the meter by rows tested, not by rows returned.
 */
#include "cypher/operators/filter/filter.h"

#include "core/graph/read_only_graph_access.h"
#include "core/util/try.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/bytecode/node_filter.h"
#include "cypher/eval/eval_expr.h"

namespace cypher::operators::filter {

namespace {

// Ids tested together: enough to overlap the graph reads of many nodes.
constexpr size_t kScanBlock = 1024;

}  // namespace

bool keeps_row(const CypherValue& value) {
  // Null is ruled out first, or it would reach the last line, which keeps every value that is not
  // a Bool, the number 0 included.
  if (value.is_null()) return false;
  if (value.kind() == CypherValue::Kind::Bool) return value.as_bool();
  return true;
}

QueryExpected<bool> predicate_holds(const eval::bytecode::Program* program, const ast::Expr& predicate,
                                    const frame::Frame& row, const core::graph::GraphAccess& graph,
                                    const operators::ExecContext& ctx) {
  if (program != nullptr) return eval::bytecode::run_predicate(*program, row, graph);
  const CypherValue value = TRY(eval::eval_expr(predicate, row, graph, ctx));
  return keeps_row(value);
}

operators::PullResult Filter::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (std::holds_alternative<NotCompiled>(program_)) {
    if (std::optional<eval::bytecode::Program> compiled = eval::bytecode::compile(predicate_, ctx))
      program_ = std::move(*compiled);
    else
      program_ = Evaluated{};
  }
  const eval::bytecode::Program* program = std::get_if<eval::bytecode::Program>(&program_);
  if (program != nullptr && &graph != road_graph_) {
    // Decided once per handle: the operator is pulled with one handle.
    road_graph_ = &graph;
    auto* scan = dynamic_cast<scan::IdListScan*>(input_.get());
    scan_ = dynamic_cast<const core::graph::ReadOnlyGraphAccess*>(&graph) != nullptr ? scan : nullptr;
  }
  if (program != nullptr && scan_ != nullptr) return next_of_scan(*scan_, *program, graph, ctx);
  for (;;) {
    std::optional<frame::Frame> row = TRY(input_->next(graph, ctx));
    if (!row) return std::nullopt;
    TRY(meter_.step());
    // A dropped row goes back to the pool as it leaves scope.
    if (TRY(predicate_holds(program, predicate_, *row, graph, ctx))) return row;
  }
}

operators::PullResult Filter::next_of_scan(scan::IdListScan& scan, const eval::bytecode::Program& program,
                                           core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) {
  // A loop because a block may keep no id at all; the next one is then read at once. An empty
  // block from the scan ends the rows.
  while (kept_position_ == kept_.size()) {
    if (pending_) {
      QueryError error = std::move(*pending_);
      pending_.reset();
      return std::unexpected(std::move(error));
    }
    const std::span<const core::NodeId> ids = TRY(scan.next_ids(graph, ctx, kScanBlock));
    if (ids.empty()) return std::nullopt;
    TRY(meter_.step(0, ids.size()));
    kept_.clear();
    // Goes with the clear above: a position left over from the last block would skip ids of the
    // new one or point past its end.
    kept_position_ = 0;
    if (QueryExpected<void> tested =
            eval::bytecode::filter_node_ids(program, scan.slot(), ctx.width(), ids, graph, kept_);
        !tested)
      pending_ = std::move(tested.error());
  }
  return scan::node_row(kept_[kept_position_++], scan.slot(), ctx.width());
}

}  // namespace cypher::operators::filter
