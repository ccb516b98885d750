#pragma once

// Evaluating an expression where there is no slot row at hand: against a
// row held as a name → value map (the row interpreter, the property maps of
// the update operators), or against no row at all (the counts of SKIP and
// LIMIT).

#include <cstdint>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::eval {

// The value of `expr` with the variables of `row` bound (a name the row lacks
// is null), or the evaluator's error unchanged. Builds a layout and a row
// per call; the map is only read.
[[nodiscard]] QueryExpected<CypherValue> eval_on_map(const ast::Expr& expr, const ValueMap& row,
                                                     const core::graph::GraphAccess& graph);

// The count of a SKIP or LIMIT: `expr` evaluated with no variable bound, so
// only literals and parameters give it a value. A negative integer is
// returned as it is (the caller refuses it with its own text); any other
// kind of value is the type error "expected integer, got {}".
[[nodiscard]] QueryExpected<int64_t> eval_count_expr(const ast::Expr& expr,
                                                     const core::graph::GraphAccess& graph);

}  // namespace cypher::eval
