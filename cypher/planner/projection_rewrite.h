#pragma once

// The expression walkers single-query planning uses for WITH and RETURN:
// whether an item aggregates, and the rewriting of ORDER BY expressions so
// that a Sort below a projection sees the input's variables and a Sort above
// an aggregation sees its output columns. The rewriters read the expression
// and return new ones; projected expressions are matched by structure,
// never by their text.

#include <vector>

#include "cypher/ast/ast.h"

namespace cypher::planner {

// Whether an aggregate call is reached through any kind the aggregation
// operators look into for aggregates: operators, calls, lists, maps, CASE,
// IN, IS [NOT] NULL, string operators, indexing, slicing, comprehensions and
// quantifiers. Reduce, map projections, pattern comprehensions and
// subqueries are not entered, nor are the arguments of an aggregate call.
[[nodiscard]] bool contains_aggregate(const ast::Expr& e);

// `e` with every reference to an item's alias replaced by a copy of that
// item's expression (the first item with that alias wins). A name bound by a
// comprehension, quantifier or reduce inside `e` is its own variable and is
// left alone; the bodies of subqueries and pattern comprehensions are
// copied unchanged.
[[nodiscard]] ast::Expr inline_projection_aliases(const ast::Expr& e,
                                                  const std::vector<ast::ProjectionItem>& items);

// `e` with every outermost subexpression that equals (structurally) an
// item's expression replaced by a Variable named by that item's column
// (ast::projection_column_name); the first equal item wins. Parts that
// mention a variable a comprehension, quantifier or reduce inside `e` binds
// are not replaced; subquery bodies are copied unchanged.
[[nodiscard]] ast::Expr replace_projected_expressions(const ast::Expr& e,
                                                      const std::vector<ast::ProjectionItem>& items);

}  // namespace cypher::planner
