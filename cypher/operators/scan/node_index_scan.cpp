/*
 * Evaluates the scan's value once and passes it with an equality comparison to nodes_where, which
 * finds the ids; an evaluation error ends the scan before that lookup.
 */
#include "cypher/operators/scan/node_index_scan.h"

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"

namespace cypher::operators::scan {

QueryExpected<CypherValue> evaluate_scan_value(const ast::Expr& value, const core::graph::GraphAccess& graph,
                                               const operators::ExecContext& ctx) {
  // As wide as the context's rows, so a slot number below that width stays in bounds.
  const frame::Frame nulls = frame::take_row_sized(ctx.width());
  return eval::eval_expr(value, nulls, graph, ctx);
}

QueryExpected<std::vector<core::NodeId>> NodeIndexScan::collect_ids(core::graph::GraphAccess& graph,
                                                                    const operators::ExecContext& ctx) {
  const CypherValue value = TRY(evaluate_scan_value(value_, graph, ctx));
  return nodes_where(graph, label_, property_, ast::ComparisonOperator::Eq, value);
}

}  // namespace cypher::operators::scan
