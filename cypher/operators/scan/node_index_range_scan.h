#pragma once

// NodeIndexRangeScan: the nodes of a label whose indexed property lies on
// one side of a value (<, <=, >, >=), in ascending key order. The value is
// evaluated and the rows found as for NodeIndexScan. Inside a parallel
// pipeline copy it hands out the thread's morsel instead, unchanged, without
// evaluating the value or reading the index.

#include <string_view>

#include "cypher/ast/ast.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::scan {

class NodeIndexRangeScan final : public IdListScan {
 public:
  // Everything is borrowed from the plan node.
  NodeIndexRangeScan(std::string_view variable, std::string_view label, std::string_view property,
                     const ast::Expr& value, ast::ComparisonOperator op)
      : IdListScan(variable), label_(label), property_(property), value_(value), op_(op) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<core::NodeId>> collect_ids(
      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) override;

  std::string_view label_;
  std::string_view property_;
  const ast::Expr& value_;
  ast::ComparisonOperator op_;
};

}  // namespace cypher::operators::scan
