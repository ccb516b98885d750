#include "cypher/operators/scan/node_index_scan.h"

#include <string>

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/executor/eval_expr.h"

namespace cypher::operators::scan {

std::optional<core::graph::IndexKey> index_key_of(const CypherValue& value) {
  switch (value.kind()) {
    case CypherValue::Kind::Bool:
      return core::graph::IndexKey(value.as_bool());
    case CypherValue::Kind::Integer:
      return core::graph::IndexKey(value.as_int());
    case CypherValue::Kind::Float:
      return core::graph::IndexKey(value.as_float());
    case CypherValue::Kind::String:
      return core::graph::IndexKey(std::string(value.as_string()));
    case CypherValue::Kind::Null:
    case CypherValue::Kind::List:
    case CypherValue::Kind::Map:
    case CypherValue::Kind::Node:
    case CypherValue::Kind::Edge:
    case CypherValue::Kind::NodeRef:
    case CypherValue::Kind::EdgeRef:
    case CypherValue::Kind::Path:
    case CypherValue::Kind::Date:
    case CypherValue::Kind::LocalTime:
    case CypherValue::Kind::Time:
    case CypherValue::Kind::LocalDateTime:
    case CypherValue::Kind::DateTime:
    case CypherValue::Kind::Duration:
      return std::nullopt;
  }
  VERIFY_NOT_REACHED();
}

QueryExpected<std::optional<core::graph::IndexKey>> evaluate_index_key(const ast::Expr& value,
                                                                       const core::graph::GraphAccess& graph,
                                                                       const executor::ExecContext& ctx) {
  const frame::Frame nulls = frame::take_row_sized(ctx.width());
  const CypherValue key = TRY(executor::eval_expr(value, nulls, graph, ctx));
  return index_key_of(key);
}

std::vector<core::NodeId> readable_nodes(std::vector<core::NodeId> ids,
                                         const core::graph::GraphAccess& graph) {
  std::erase_if(ids, [&](core::NodeId id) { return !graph.get_node(id).has_value(); });
  return ids;
}

QueryExpected<std::vector<core::NodeId>> NodeIndexScan::collect_ids(core::graph::GraphAccess& graph,
                                                                    const executor::ExecContext& ctx) {
  const std::optional<core::graph::IndexKey> key = TRY(evaluate_index_key(value_, graph, ctx));
  if (!key) return std::vector<core::NodeId>{};
  std::optional<std::vector<core::NodeId>> ids = graph.node_index_lookup(label_, property_, *key);
  if (!ids) return std::vector<core::NodeId>{};
  return readable_nodes(std::move(*ids), graph);
}

}  // namespace cypher::operators::scan
