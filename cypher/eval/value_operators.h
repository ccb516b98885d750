#pragma once

// The operators that combine two runtime values: arithmetic (+ - * / % ^ and
// XOR), comparison (= <> < <= > >=) and regular-expression matching (=~).
// AND, OR, NOT, unary minus and the string predicates are applied by the
// evaluator itself. Operands are only read; results are new values.
//
// Integers are signed 64-bit and wrap around on overflow (+, -, *, and the
// quotient of the smallest integer by -1); an integer meeting a float is
// converted to the nearest double first.

#include <cstdint>
#include <string_view>

#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::eval {

// `left op right` for Add, Sub, Mul, Div, Mod, Pow and Xor: Null when either
// side is Null. Concatenates strings and lists (a list with any other value
// appends or prepends it), adds and subtracts durations and scales them by
// numbers. Errors (type family): "cannot add {} and {}", "numeric operation
// on {} and {}", "division by zero" and "modulo by zero" (kind Arithmetic),
// "cannot exponentiate {}", "cannot exponentiate by {}", and those of the
// temporal arithmetic. And and Or are the evaluator's (an internal error
// here).
[[nodiscard]] QueryExpected<CypherValue> arith_binary(const CypherValue& left, ast::BinaryOperator op,
                                                      const CypherValue& right);

// Whether a copy of `value`, made to be read for a moment (a variable's
// value handed to a function), still fits what is left of the query's
// memory budget. Counted by its outer size, the text or the list's or map's
// own array: walking every element would cost as much as the copy. Small
// values are not looked at.
[[nodiscard]] QueryExpected<void> room_for_copy(const CypherValue& value);

// `list + right` built in place of `list`, for a run of additions that owns
// its value: the same result and the same memory-budget and deadline checks,
// without copying the list at each step. `list` is a List and `right` neither
// Null nor a Duration. `list_bytes` is frame::value_heap_bytes(list) and is
// kept so, which spares walking the growing list at each step.
[[nodiscard]] QueryExpected<void> append_in_place(CypherValue& list, CypherValue right, uint64_t& list_bytes);

// `left op right`: a Bool, or Null when either side is Null or the answer is
// unknown. = and <> are the three-valued equality. The orderings compare
// lists element by element (an unknown element pair makes the answer
// unknown unless an earlier pair already differs) and other values only
// within one comparability class (numbers, strings, booleans, maps, nodes,
// relationships, paths, and each temporal kind apart): across classes
// Null, with NaN false. Never fails, whatever the nesting.
[[nodiscard]] CypherValue compare_op(const CypherValue& left, ast::ComparisonOperator op,
                                     const CypherValue& right);

// Whether `pattern` (default settings, unanchored) matches anywhere in
// `subject`, as a Bool. The compiled pattern is kept in the query's cache
// (compiled afresh each time when no query context is bound). A pattern
// that does not compile fails with "invalid regex: {}" and the engine's
// reason (type family, kind Argument).
[[nodiscard]] QueryExpected<CypherValue> regex_match(std::string_view pattern, std::string_view subject);

// `element IN list` once the list is known to be a List: false for an empty
// list, Null for a Null element, true when some item equals the element,
// else Null when some comparison was unknown, else false. A long list is
// read looking at the query's deadline as it goes.
[[nodiscard]] QueryExpected<CypherValue> list_contains(const CypherValue& element, const CypherList& list);

// STARTS WITH, ENDS WITH and CONTAINS (op is not Regex): byte-wise, an empty
// right text always matches; Null unless both sides are strings. A search of
// a long text looks at the query's deadline (functions/text_search.h).
[[nodiscard]] QueryExpected<CypherValue> string_predicate(const CypherValue& left, ast::StringOperator op,
                                                          const CypherValue& right);

// The truth of a value in the query language's three-valued logic: Null is
// unknown (empty), a Bool is itself, every other value counts as true.
[[nodiscard]] inline std::optional<bool> truth_of(const CypherValue& v) {
  if (v.kind() == CypherValue::Kind::Null) return std::nullopt;
  if (v.kind() == CypherValue::Kind::Bool) return v.as_bool();
  return true;
}

}  // namespace cypher::eval
