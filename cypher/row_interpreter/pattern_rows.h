#pragma once

// The pattern kinds of the row interpreter: node scans, the one-hop and
// variable-length expansions, the distinct expansion and the two path
// bindings. Each runs its input plan with the row interpreter, reads the
// graph through the query's handle and extends its input rows with node
// (NodeRef), relationship (EdgeRef, or a list of them for a variable
// length) and path bindings. Everything runs on the calling thread and is
// returned at once.
//
// An expansion never binds a relationship that an earlier step of its
// pattern bound (the step's `bound_rels`), so a relationship is matched at
// most once within one pattern. Relationships the row holds from the
// enclosing query are free to be matched again, as in the operator engine.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::row_interpreter {

using Rows = std::vector<ValueMap>;

// AllNodesScan from `row`: when the row binds `variable`, the row itself if
// that value is a node (carrying `label` when one is given), else nothing;
// otherwise one copy of the row per node (of the label), in the graph's
// order, with `variable` bound to its reference.
[[nodiscard]] QueryExpected<Rows> scan_rows(const planner::LogicalPlan::AllNodesScan& scan,
                                            const ValueMap& row, const core::graph::GraphAccess& graph);

// An index scan (the optimizer makes them of a label scan under a property
// test, in an optional pattern too) from `row`: the nodes of `label` whose
// `property` compares by `op` with `value` (evaluated once, against no
// bindings: a literal or a parameter), as the label scan and its filter
// answer. When the row binds `variable`, the row itself if that is one of
// those nodes, else nothing; otherwise one copy of the row per node, in
// the index's order. `op` is Eq, Lt, Lte, Gt or Gte.
[[nodiscard]] QueryExpected<Rows> index_scan_rows(const std::string& variable, const std::string& label,
                                                  const std::string& property, ast::ComparisonOperator op,
                                                  const ast::Expr& value, const ValueMap& row,
                                                  const core::graph::GraphAccess& graph);

// One expansion step as the plan gives it: from `from` along relationships
// of `types` (any when empty) in `direction`, binding `rel` and `to`;
// `bound_rels` names the relationships the pattern bound before this step,
// which it may not use again.
struct ExpandStep {
  const std::string& from;
  const std::string& rel;
  const std::string& to;
  std::span<const std::string> types;
  std::span<const std::string> bound_rels;
  const std::optional<ast::HopRange>& range;
  core::graph::Direction direction;
};

// Expand(All), Expand(Into) and Expand(Both): for each row of `input` run
// from `row`, the relationships of the `from` node, binding `rel` and `to`.
// A bound `rel` (a relationship, or a list of them for a variable length)
// and a bound node `to` restrict the match; a `to` bound to anything else
// is treated as unbound. Without `range` one hop, a Both read reporting a
// self-loop once; with it every path of the range (absent minimum 1, absent
// maximum 10), `rel` bound to the list of its relationships. The rows of
// the first input row come first.
[[nodiscard]] QueryExpected<Rows> expand_rows(const planner::LogicalPlan& input, const ExpandStep& step,
                                              const ValueMap& row, const core::graph::GraphAccess& graph);
// The same over input rows already run.
[[nodiscard]] QueryExpected<Rows> expand_input_rows(const Rows& in, const ExpandStep& step,
                                                    const core::graph::GraphAccess& graph);

// DistinctExpand over its input rows: the nodes at the end of walks of
// min_hops to max_hops (min 0 counts as 1) from `from`, each once per input
// row (once over all rows with global_dedup), only those carrying
// target_label when the graph knows that label. Walks may revisit nodes
// and relationships. The order within one input row is unspecified, and
// `target_filter` is not applied.
[[nodiscard]] QueryExpected<Rows> distinct_expand_rows(const Rows& in,
                                                       const planner::LogicalPlan::DistinctExpand& expand,
                                                       const core::graph::GraphAccess& graph);

// BindPath over its input rows: binds `variable` in each row to the path
// through the named nodes and relationships as the row holds them (a list
// of relationships is walked to fill in the nodes between them; an empty
// list is a segment of length 0). Values are taken as they are, unchecked.
[[nodiscard]] Rows bind_path_rows(Rows rows, const planner::LogicalPlan::BindPath& bind);

// BindPathEndpoints: keeps the rows of `input` (run from `row`, or from an
// empty row) whose `rel` is a non-empty list of relationships chained in
// `direction` (Both: either way round) and whose bound `from` and `to`
// nodes are the chain's ends, and binds `from` and `to` to those ends.
[[nodiscard]] QueryExpected<Rows> bind_path_endpoints(const planner::LogicalPlan& input,
                                                      const std::string& rel, const std::string& from,
                                                      const std::string& to, core::graph::Direction direction,
                                                      const ValueMap* row,
                                                      const core::graph::GraphAccess& graph);
// The same over input rows already run.
[[nodiscard]] Rows endpoint_rows(Rows in, const std::string& rel, const std::string& from,
                                 const std::string& to, core::graph::Direction direction);

// The node `name` is bound to in `row` (a Node or a NodeRef); Semantic
// "variable '{}' not found" without an entry, Type "expected node for
// variable '{}', got {}" for another value.
[[nodiscard]] QueryExpected<core::NodeId> node_of_variable(const ValueMap& row, const std::string& name);

}  // namespace cypher::row_interpreter
