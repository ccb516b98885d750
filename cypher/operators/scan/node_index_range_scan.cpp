#include "cypher/operators/scan/node_index_range_scan.h"

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/executor/morsel_input.h"
#include "cypher/operators/scan/node_index_scan.h"

namespace cypher::operators::scan {

namespace {

using core::graph::IndexKey;
using core::graph::RangeBound;

struct Bounds {
  RangeBound lower;
  RangeBound upper;
};

// None for = and <>, which the planner never hands a range scan.
std::optional<Bounds> bounds_of(ast::ComparisonOperator op, const IndexKey& key) {
  switch (op) {
    case ast::ComparisonOperator::Lt:
      return Bounds{RangeBound::unbounded(), RangeBound::excluded(key)};
    case ast::ComparisonOperator::Lte:
      return Bounds{RangeBound::unbounded(), RangeBound::included(key)};
    case ast::ComparisonOperator::Gt:
      return Bounds{RangeBound::excluded(key), RangeBound::unbounded()};
    case ast::ComparisonOperator::Gte:
      return Bounds{RangeBound::included(key), RangeBound::unbounded()};
    case ast::ComparisonOperator::Eq:
    case ast::ComparisonOperator::Neq:
      return std::nullopt;
  }
  VERIFY_NOT_REACHED();
}

}  // namespace

QueryExpected<std::vector<core::NodeId>> NodeIndexRangeScan::collect_ids(core::graph::GraphAccess& graph,
                                                                         const executor::ExecContext& ctx) {
  if (std::optional<std::vector<core::NodeId>> morsel = executor::take_morsel_input())
    return std::move(*morsel);
  const std::optional<IndexKey> key = TRY(evaluate_index_key(value_, graph, ctx));
  if (!key) return std::vector<core::NodeId>{};
  const std::optional<Bounds> bounds = bounds_of(op_, *key);
  // A hand-built plan can carry any operator: an error, not an abort.
  if (!bounds)
    return std::unexpected(
        QueryError::runtime(
            "internal error: entered unreachable code: IndexRangeScan only supports Gt/Gte/Lt/Lte")
            .with_kind(QueryError::Kind::Internal));
  std::optional<std::vector<core::NodeId>> ids =
      graph.node_index_range(label_, property_, bounds->lower, bounds->upper);
  if (!ids) return std::vector<core::NodeId>{};
  return readable_nodes(std::move(*ids), graph);
}

}  // namespace cypher::operators::scan
