#pragma once

// NodeIndexScan: the nodes of a label whose indexed property equals a value.
// The value expression is evaluated once, against a row with every slot
// null (so literals and parameters are what it can use); a value that is not
// a boolean, number or string, a label and property without an index, and
// index entries whose node the handle cannot read give no rows, not errors.
// Never reads a morsel: it is no source of a parallel pipeline.

#include <optional>
#include <string_view>

#include "core/graph/index_key.h"
#include "cypher/ast/ast.h"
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
      core::graph::GraphAccess& graph, const executor::ExecContext& ctx) override;

  std::string_view label_;
  std::string_view property_;
  const ast::Expr& value_;
};

// The index key of a Bool, Integer, Float or String value; none for every
// other kind.
[[nodiscard]] std::optional<core::graph::IndexKey> index_key_of(const CypherValue& value);

// The key of `value` evaluated against a row of nulls (none when the value
// has no key), or the evaluation's error.
[[nodiscard]] QueryExpected<std::optional<core::graph::IndexKey>> evaluate_index_key(
    const ast::Expr& value, const core::graph::GraphAccess& graph, const executor::ExecContext& ctx);

// `ids` without those the handle cannot read, order kept.
[[nodiscard]] std::vector<core::NodeId> readable_nodes(std::vector<core::NodeId> ids,
                                                       const core::graph::GraphAccess& graph);

}  // namespace cypher::operators::scan
