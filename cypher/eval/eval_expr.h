#pragma once

// The tree-walking expression evaluator: the value of one expression for
// one row. Every operator that needs a value calls it (projections, filters
// that do not compile to bytecode, property maps, UNWIND, sort keys, the row
// interpreter).
//
// - Variables are read from the row through the layout; a name the layout
//   does not know, or a slot past the end of the row, is Null.
// - Parameters come from the query context bound to the calling thread
//   (frame::QueryContextScope); an absent parameter is Null.
// - Comprehensions, quantifiers and reduce bind their variables in one
//   scratch copy of the row per evaluation; the caller's row is never
//   changed. Their filters and predicates are compiled to bytecode once per
//   evaluation when they compile.
// - AND, OR, CASE, comparison chains, IN and the quantifiers stop as soon as
//   the answer is known; what they skip is not evaluated, so its errors are
//   not raised.
// - Node and relationship references are resolved through `graph` when a
//   property is asked for; an entity the graph no longer holds gives
//   "deleted entity access".
// - The first error ends the evaluation; everything built so far is
//   released. Errors are values: no expression, however built, aborts the
//   process. Trees nested deeper than kMaxEvalDepth fail with a runtime
//   error instead of exhausting the thread's stack.
// - Subquery expressions (EXISTS, COUNT, pattern predicates and pattern
//   comprehensions) are planned for each row and run on the row
//   interpreter from the row's non-null variables (subquery.h).
//
// Runs on the calling thread, reads the graph only; only the subqueries
// check the query deadline.

#include <cstddef>
#include <string_view>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::eval {

// Deeper expression trees than this are refused at evaluation time. The
// parser builds none deeper than parser::kMaxNestingDepth; this bounds the
// trees that other code builds.
inline constexpr size_t kMaxEvalDepth = 1024;

// The value of `expr` for `row`, owned by the caller, or the first error.
[[nodiscard]] QueryExpected<CypherValue> eval_expr(const ast::Expr& expr, const frame::Frame& row,
                                                   const core::graph::GraphAccess& graph,
                                                   const frame::FrameLayout& layout);

// The label test behind "__has_label"(entity, 'Label'): Null for a Null
// entity or a node reference the graph cannot read; false when `label` is
// not a string literal or the value is not a node or relationship; else
// whether the node has the label (a relationship: whether its type is that
// name), compared byte for byte.
[[nodiscard]] QueryExpected<CypherValue> eval_has_label(const ast::Expr& entity, const ast::Expr& label,
                                                        const frame::Frame& row,
                                                        const core::graph::GraphAccess& graph,
                                                        const frame::FrameLayout& layout);

// What the planner's index seek (planner::kNodeIndexSeek) of `label` and
// `key` answers for the value it looks up, evaluated to `value`: the nodes
// of the label whose key equals it, in id order, as a list; the value's
// error, or an empty list when the label has no nodes.
[[nodiscard]] QueryExpected<CypherValue> node_index_seek_result(QueryExpected<CypherValue> value,
                                                                const core::graph::GraphAccess& graph,
                                                                std::string_view label, std::string_view key);

// A literal as a runtime value.
[[nodiscard]] CypherValue literal_value(const ast::LiteralValue& literal);

}  // namespace cypher::eval
