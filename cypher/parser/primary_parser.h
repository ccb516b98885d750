#pragma once

// Primary expressions: literals, parameters, variables, function calls,
// quantifiers, reduce, CASE, parenthesised expressions and pattern
// predicates, lists and comprehensions, maps, EXISTS and COUNT subqueries.

#include "cypher/ast/ast.h"
#include "cypher/parser/parser.h"

namespace cypher::parser {

// One primary form chosen by the current token (never Plus or Minus, which
// parse_primary handles), without the postfix forms.
[[nodiscard]] QueryExpected<ast::Expr> parse_primary_form(Parser& p);

// On the name (an Ident, Exists or Count) before "(": f([DISTINCT] args),
// count(*). The name is stored lower-cased.
[[nodiscard]] QueryExpected<ast::Expr> parse_function_call(Parser& p);
// On the "(": (x IN list WHERE predicate).
[[nodiscard]] QueryExpected<ast::Expr> parse_quantifier(Parser& p, ast::QuantifierKind kind);
// On the "(": (acc = init, x IN list | update).
[[nodiscard]] QueryExpected<ast::Expr> parse_reduce(Parser& p);
// On the "[": [x IN list [WHERE filter] [| map]].
[[nodiscard]] QueryExpected<ast::Expr> parse_list_comprehension(Parser& p);
// On the "[": [[p =] pattern [WHERE filter] | projection].
[[nodiscard]] QueryExpected<ast::Expr> parse_pattern_comprehension(Parser& p);
// On the "{": {key: value, ...}; keys are names, never string literals.
[[nodiscard]] QueryExpected<ast::Expr> parse_map_literal(Parser& p);

// Whether a relationship arrow starts at the current token: "<" "-", or "-"
// followed by "[", ">" or "-". Consumes nothing.
[[nodiscard]] bool at_relationship_start(const Parser& p);

}  // namespace cypher::parser
