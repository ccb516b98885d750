#pragma once

// The texts and rules of WITH and RETURN projections: column names,
// grouping keys and references, the rendering of aggregate calls, the
// grouping rule and the SKIP and LIMIT rule.

#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"
#include "cypher/semantic/semantic_error.h"

namespace cypher::semantic {

// The column name of an unaliased expression: n, n.name, a.b.c, count(),
// head(...).name, or "expr" for anything else.
[[nodiscard]] std::string column_name(const ast::Expr& e);

// The grouping keys of a projection: the variable name or "var.key" text of
// each non-aggregating item that is a Variable or a Property of a Variable,
// and the alias of each non-aggregating item that has one.
[[nodiscard]] NameSet grouping_keys(const std::vector<ast::ProjectionItem>& items);

// The references outside aggregate calls: variable names and "var.key"
// texts, in walk order.
[[nodiscard]] std::vector<std::string> grouping_refs(const ast::Expr& e);

// A non-null literal, the negation of a constant, or a list of constants.
[[nodiscard]] bool is_constant_literal(const ast::Expr& e);

// The rendering of an aggregate call in messages: count(n), sum((n.vAdd1)).
[[nodiscard]] std::string aggregate_text(const ast::Expr& e);

// The aggregate calls inside an expression (Property targets, BinaryOp,
// ListIndex, UnaryOp, arguments of other calls, ListSlice parts), in walk
// order; aggregate calls are not entered.
[[nodiscard]] std::vector<const ast::Expr*> aggregate_calls(const ast::Expr& e);

// Every item that aggregates must reference only grouping keys outside its
// aggregate calls.
[[nodiscard]] QueryExpected<void> check_grouping(const std::vector<ast::ProjectionItem>& items);

// SKIP or LIMIT (`clause_name`) must not be negative, fractional or depend
// on a variable; other values are left to the operators.
[[nodiscard]] QueryExpected<void> check_skip_limit(const ast::Expr& e, std::string_view clause_name);

}  // namespace cypher::semantic
