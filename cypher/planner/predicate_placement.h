#pragma once

// Where the predicates of a pattern go: the split of a property map into
// what can be tested as soon as its element is bound and what must wait for
// the rest of the pattern, and the grafting of an anchored chain onto the
// plan built so far.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::planner {

// The literal true, which stands for "no predicate" in planned predicates.
[[nodiscard]] ast::Expr true_predicate();
[[nodiscard]] bool is_true_predicate(const ast::Expr& e);

// The predicates joined with AND in order, left-deep ((p1 AND p2) AND p3);
// the literal true for none. A long list is joined as the conjunction of its
// two halves, so the result is at most a few dozen levels taller than its
// tallest predicate.
[[nodiscard]] ast::Expr conjunction(std::vector<ast::Expr> predicates);

// The conjuncts of an AND tree of any shape, left before right; the
// predicate itself when it is no AND. The pointers are into `predicate`.
[[nodiscard]] std::vector<const ast::Expr*> conjuncts(const ast::Expr& predicate);

// name.key = value: a Comparison of the property with one Eq link to a copy
// of `value`.
[[nodiscard]] ast::Expr property_equality(const std::string& name, const std::string& key,
                                          const ast::Expr& value);

// For each entry (key, value) of a map literal, the predicate name.key =
// value. Those whose value mentions no variable other than `name` form the
// first result, the others the second, each joined left-deep with AND in
// map order; an empty group is the literal true. Without properties, or
// when they are not a map literal (a parameter), both results are true.
[[nodiscard]] std::pair<ast::Expr, ast::Expr> property_map_predicates(
    const std::string& name, const std::optional<ast::Expr>& properties);

// `plan` with the EmptyRow at the bottom of its chain of expansions,
// filters, path bindings, shortest paths and unwinds replaced by `leaf`. A chain that
// ends in anything else is returned unchanged and `leaf` is dropped.
[[nodiscard]] LogicalPlan graft_plan(LogicalPlan plan, LogicalPlan leaf);

}  // namespace cypher::planner
