#pragma once

// Aggregation over a finished list of rows, folded by GroupFold
// (group_fold.h): the rows are put into groups by the values of the
// grouping keys, every aggregation item is computed once per group, and one
// row per group comes out. The row interpreter runs its EagerAggregation
// here. evaluate_aggregate and eval_group_expr compute one item over a
// group's held rows: the form the fold's answers are checked against.
//
// Groups come out in the order of their first row, each showing the key
// values of that row (1 before 1.0: the group shows 1). Without grouping
// keys, no rows still make one group; with keys, none. An item that is not
// a plain aggregate call (count(*) + 1, {s: sum(x)}) has its aggregate
// calls computed first and bound under "__agg_{n}" names, numbered depth
// first from the left, before the rest is evaluated against the group's
// first row; aggregates inside subqueries, pattern comprehensions, reduce
// and map projections are left to the evaluator.
//
// The first error ends the call and no rows are returned. Runs on the
// calling thread; reads the graph only through the evaluator.

#include <span>
#include <string_view>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::operators::aggregate {

// What the numeric aggregates accept, and its value as a double: the held
// rows' evaluation and the streaming fold read numbers alike.
[[nodiscard]] inline bool is_number(const CypherValue& v) {
  return v.kind() == CypherValue::Kind::Integer || v.kind() == CypherValue::Kind::Float;
}
[[nodiscard]] inline double as_double(const CypherValue& v) {
  return v.kind() == CypherValue::Kind::Integer ? static_cast<double>(v.as_int()) : v.as_float();
}

// One output row per group, as wide as the layout: each key and
// aggregation item in the slot of its column name (an item whose name has
// no slot is dropped), every other slot null. The input rows are only read.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> aggregate_rows(
    const std::vector<frame::Frame>& rows, std::span<const ast::ProjectionItem> keys,
    std::span<const ast::ProjectionItem> aggregations, const core::graph::GraphAccess& graph,
    const frame::FrameLayout& layout);

// The value of the aggregate `name` (lower case) over a group's rows: the
// first argument is evaluated for each row (all of them, nulls dropped
// afterwards; with DISTINCT the first of equal values kept), the second of
// a percentile against the first row only. count(*) and any call without
// arguments count the rows. Type errors name the offending value's type;
// a name that is not one of the ten is "unknown aggregate function: {}".
[[nodiscard]] QueryExpected<CypherValue> evaluate_aggregate(std::string_view name, bool distinct,
                                                            std::span<const ast::Expr> args,
                                                            std::span<const frame::Frame* const> group,
                                                            const core::graph::GraphAccess& graph,
                                                            const frame::FrameLayout& layout);

// The aggregate calls of `expr` that belong to the group, depth first from
// the left: not those inside subqueries, pattern comprehensions, reduce and
// map projections, nor inside another aggregate call's arguments.
[[nodiscard]] std::vector<const ast::Expr::FunctionCall*> aggregate_calls(const ast::Expr& expr);

// `expr` evaluated with each of its aggregate_calls replaced by the next of
// `values`, against the group's first row (`first`; null for a group
// without rows, where an expression without aggregate calls is null).
[[nodiscard]] QueryExpected<CypherValue> eval_with_aggregates(const ast::Expr& expr,
                                                              std::vector<CypherValue> values,
                                                              const frame::Frame* first,
                                                              const core::graph::GraphAccess& graph,
                                                              const frame::FrameLayout& layout);

// The value of an item that is not a plain aggregate call, over a group.
[[nodiscard]] QueryExpected<CypherValue> eval_group_expr(const ast::Expr& expr,
                                                         std::span<const frame::Frame* const> group,
                                                         const core::graph::GraphAccess& graph,
                                                         const frame::FrameLayout& layout);

}  // namespace cypher::operators::aggregate
