#pragma once

// The rules every expression of a statement passes: unknown variables,
// property access on the wrong kind of value, operand types wrong on their
// face, unknown functions, misplaced aggregates, and the nested scopes of
// comprehensions, quantifiers and reduce. Subquery bodies are not entered.

#include "cypher/ast/ast.h"
#include "cypher/semantic/scope.h"
#include "cypher/semantic/semantic_error.h"

namespace cypher::semantic {

// Checks the tree depth first; the first violation is returned. Nested
// forms bind their names in a Scope::Shadow, so the scope is as it was when
// this returns.
[[nodiscard]] QueryExpected<void> check_expression(const ast::Expr& e, Scope& scope);

// The operand rule of an arithmetic operator, on the operands' literal
// types: refuses booleans, strings, lists and maps where both types are
// known, except string and list concatenation with +.
[[nodiscard]] QueryExpected<void> check_numeric_operands(const ast::Expr& left, const ast::Expr& right,
                                                         ast::BinaryOperator op);

// The operand rule of AND, OR, XOR and NOT: refuses number, string, list
// and map literals.
[[nodiscard]] QueryExpected<void> check_boolean_operand(const ast::Expr& e);

}  // namespace cypher::semantic
