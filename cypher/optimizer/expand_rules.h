#pragma once

// The rewrites that change where a path pattern is walked from: a chain of
// single hops from a node scan is walked from its far end when that end,
// with its filters, is estimated at less than half the rows of the start;
// and a DISTINCT projection of the end node of a traversal gets a
// DistinctExpand that reaches every end node once.

#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"
#include "cypher/optimizer/estimates.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer::rewrite {

// Filters over a chain of Expand(All) hops (or of Expand(Into) hops) over
// Filters over the scan of the chain's start: when the chain's target has a
// label test or a predicate of its own and is estimated smaller than half
// the start, the chain is rebuilt from the target with the opposite hops;
// the start's labels, the filters that stood below the chain and the
// remaining conjuncts go above it. Otherwise the node comes back unchanged.
[[nodiscard]] planner::LogicalPlan reverse_expand_chain(planner::LogicalPlan node, Estimator& estimator);

// Every DISTINCT projection of one variable v over a variable-length
// expansion to v, or over two or more connected single hops of one kind and
// type list ending at v (with at most a predicate on v and a label test on
// v between), gets a DistinctExpand with global de-duplication in place of
// the expansion. One bottom-up walk over the plan.
[[nodiscard]] planner::LogicalPlan distinct_projection(planner::LogicalPlan plan);

// `plan` with a Filter of `predicate` on top.
[[nodiscard]] planner::LogicalPlan filtered(planner::LogicalPlan plan, ast::Expr predicate);

// Appends copies of the conjuncts of an AND tree, left before right.
void collect_filter_conjuncts(const ast::Expr& expr, std::vector<ast::Expr>& out);

// The names an item expression uses: a property is followed to its object,
// a function call to its arguments, anything else by its variables.
void projection_variables(const ast::Expr& expr, NameSet& names);

}  // namespace cypher::optimizer::rewrite
