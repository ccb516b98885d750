#pragma once

// The canonical text of an expression: the name of a result column whose
// item has neither alias nor source text. One function names result columns
// for every stage (the semantic checks, the planner's output columns, the
// execution driver's slots and the aggregation operators), so a column is
// found under the same name everywhere.
//
// The text loses parentheses, parameter names and the contents of maps,
// CASE and other complex kinds, so it names columns only; nothing compares
// expressions by it (expressions are compared by structure).

#include <string>
#include <string_view>

#include "cypher/ast/ast.h"

namespace cypher::ast {

// One line of query-like text: literals as written by the engine's number
// texts ("1" for 1.0), strings between double quotes unescaped, operators
// between single spaces without parentheses ("a + b * c" for (a + b) * c),
// "-x" and "NOT x", calls as "name(args)" or "name(*)" without arguments
// with a few lower-case names in their canonical casing ("toInteger",
// "stDev"), and "expr" for parameters, maps, CASE, slices, comprehensions,
// subqueries, quantifiers, reduce and map projections. Never fails; the
// recursion is bounded by the parser's nesting limit.
[[nodiscard]] std::string canonical_text(const Expr& e);

// The operators as written in queries: "+", "AND", "<>", "STARTS WITH", "=~".
[[nodiscard]] std::string_view operator_symbol(BinaryOperator op);
[[nodiscard]] std::string_view operator_symbol(ComparisonOperator op);
[[nodiscard]] std::string_view operator_symbol(StringOperator op);

// The column name of a projection item: its alias when present, else its
// source text when present (an empty one counts), else the canonical text
// of its expression.
[[nodiscard]] std::string projection_column_name(const ProjectionItem& item);

}  // namespace cypher::ast
