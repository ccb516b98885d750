#pragma once

// NodeIndexScan: the nodes of a label whose indexed property equals a value.
// The value expression is evaluated once, against a row with every slot
// null (so literals and parameters are what it can use). The rows are those
// of the label scan and filter the scan stands for: a Null value gives none;
// a value the index cannot hold (a list, a map, a temporal value), or an
// index dropped since planning, is answered by that scan and filter; index
// entries whose node the handle cannot read are skipped. Never reads a
// morsel: it is no source of a parallel pipeline.

#include <optional>
#include <string_view>

#include "core/graph/index_key.h"
#include "cypher/ast/ast.h"
#include "cypher/eval/node_seek.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::scan {

class NodeIndexScan final : public IdListScan {
 public:
  // Everything is borrowed from the plan node.
  NodeIndexScan(std::string_view variable, std::string_view label, std::string_view property,
                const ast::Expr& value)
      : IdListScan(variable), label_(label), property_(property), value_(value) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<core::NodeId>> collect_ids(
      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) override;

  std::string_view label_;
  std::string_view property_;
  const ast::Expr& value_;
};

// `value` evaluated against a row of nulls, or the evaluation's error.
[[nodiscard]] QueryExpected<CypherValue> evaluate_scan_value(const ast::Expr& value,
                                                             const core::graph::GraphAccess& graph,
                                                             const operators::ExecContext& ctx);

using eval::nodes_where;

}  // namespace cypher::operators::scan
