#pragma once

// Shallow facts about expressions that the expression, clause and
// projection rules share. Each walks only the expression kinds it names;
// an aggregate inside a list, CASE or comprehension, for instance, is not
// seen by contains_aggregate.

#include <optional>
#include <string_view>

#include "cypher/ast/ast.h"

namespace cypher::semantic {

// Exactly one of the ten aggregate names, in lower case.
[[nodiscard]] bool is_aggregate_name(std::string_view name);

// One of the known non-aggregate functions, matched exactly on the
// lower-case name. This list is the semantic stage's own; the evaluator
// dispatches separately.
[[nodiscard]] bool is_known_function(std::string_view name);

// An aggregate call reached through Property targets, BinaryOp,
// OperatorChain, UnaryOp, Comparison operands and the arguments of
// non-aggregate calls.
[[nodiscard]] bool contains_aggregate(const ast::Expr& e);

// A pattern predicate reached through Property targets, BinaryOp,
// OperatorChain, UnaryOp, Comparison, call arguments, list items, IS NULL
// and IS NOT NULL.
[[nodiscard]] bool contains_pattern_expression(const ast::Expr& e);

// A call of rand or timestamp reached through Property targets, BinaryOp,
// OperatorChain, UnaryOp and call arguments.
[[nodiscard]] bool is_non_deterministic(const ast::Expr& e);

// Whether an arithmetic operator has the variable `name` as a direct
// operand, walking BinaryOp, OperatorChain, UnaryOp and Comparison.
[[nodiscard]] bool uses_in_arithmetic(const ast::Expr& predicate, std::string_view name);

// The type an expression has on its face, as printed in messages: BOOLEAN,
// INTEGER, FLOAT, STRING (literals), LIST and MAP (list and map literals).
// Null and every other expression have none.
enum class LiteralType : uint8_t { Boolean, Integer, Float, String, List, Map };
[[nodiscard]] std::optional<LiteralType> literal_type(const ast::Expr& e);
[[nodiscard]] std::string_view literal_type_name(LiteralType type);

[[nodiscard]] bool is_arithmetic(ast::BinaryOperator op);

}  // namespace cypher::semantic
