#pragma once

// The summing reduce, computed straight from the list:
//   reduce(s = <integer>, x IN list | s + x)
//   reduce(s = <integer>, x IN list | s + coalesce(x, <integer literal>))
// (the accumulator on either side of the +). The answer equals the general
// loop's with the evaluator's addition: integers wrap, the first float
// switches to float addition, a Null item makes the sum Null (or adds the
// default in the coalesce form).

#include <optional>
#include <span>
#include <string_view>

#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"

namespace cypher::eval {

// The sum, or empty when the update is not one of the two shapes, the
// initial value is not an integer, or an item is neither a number nor Null
// (the general loop then decides). No side effects; never fails.
[[nodiscard]] std::optional<CypherValue> reduce_sum_fast(std::string_view accumulator,
                                                         const CypherValue& initial,
                                                         std::string_view variable, const ast::Expr& update,
                                                         std::span<const CypherValue> items);

}  // namespace cypher::eval
