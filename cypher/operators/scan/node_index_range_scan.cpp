/*
 * Finds the node ids for a label, a property and a comparison with a value, for the base scan to
 * hand out. A waiting morsel replaces the lookup, and the value is then not evaluated.
 */
#include "cypher/operators/scan/node_index_range_scan.h"

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/operators/morsel_input.h"
#include "cypher/operators/scan/node_index_scan.h"

namespace cypher::operators::scan {

QueryExpected<std::vector<core::NodeId>> NodeIndexRangeScan::collect_ids(core::graph::GraphAccess& graph,
                                                                         const operators::ExecContext& ctx) {
  if (std::optional<std::vector<core::NodeId>> morsel = operators::take_morsel_input())
    return std::move(*morsel);
  const CypherValue value = TRY(evaluate_scan_value(value_, graph, ctx));
  // In Cypher a comparison with null is never true, so no node matches. Tested before the
  // operator, so a null value with Eq gives no rows instead of the error.
  if (value.is_null()) return std::vector<core::NodeId>{};
  // A hand-built plan can carry any operator: an error, not an abort.
  if (op_ == ast::ComparisonOperator::Eq || op_ == ast::ComparisonOperator::Neq)
    return std::unexpected(
        QueryError::runtime(
            "internal error: entered unreachable code: IndexRangeScan only supports Gt/Gte/Lt/Lte")
            .with_kind(QueryError::Kind::Internal));
  return nodes_where(graph, label_, property_, op_, value);
}

}  // namespace cypher::operators::scan
