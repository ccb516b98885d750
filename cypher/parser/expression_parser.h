#pragma once

// The expression parser: one entry per precedence level, lowest first.
// Each reads from the current token, leaves the parser on the first token
// that is not part of what it read, and consumes nothing it does not
// understand; the caller decides whether what follows is an error. Behind
// the entries one precedence-climbing loop reads every level, so the stack
// an expression needs grows with its nesting, not with the ladder's height.

#include "cypher/ast/ast.h"
#include "cypher/parser/parser.h"

namespace cypher::parser {

// A whole expression (OR level): the entry used by clauses and patterns.
[[nodiscard]] QueryExpected<ast::Expr> parse_expression(Parser& p);
[[nodiscard]] QueryExpected<ast::Expr> parse_xor(Parser& p);
[[nodiscard]] QueryExpected<ast::Expr> parse_and(Parser& p);
// NOT prefixes, then one comparison chain.
[[nodiscard]] QueryExpected<ast::Expr> parse_not(Parser& p);
// IN, IS [NOT] NULL, STARTS WITH, ENDS WITH, CONTAINS, =~.
[[nodiscard]] QueryExpected<ast::Expr> parse_predicate(Parser& p);
[[nodiscard]] QueryExpected<ast::Expr> parse_additive(Parser& p);
[[nodiscard]] QueryExpected<ast::Expr> parse_multiplicative(Parser& p);
[[nodiscard]] QueryExpected<ast::Expr> parse_power(Parser& p);
// Unary prefixes, one primary form (primary_parser.h), then the postfix
// forms: [i], [a..b], .key, date.truncate(..), :Label, {.a, .b}.
[[nodiscard]] QueryExpected<ast::Expr> parse_primary(Parser& p);

// `e` in a Box of its own, as a child of the node being built.
[[nodiscard]] ast::Box<ast::Expr> box(ast::Expr e);

}  // namespace cypher::parser
