#pragma once

// The rules that reshape Filters: split an AND into a stack of one-conjunct
// Filters, move a Filter one level towards the node that binds its names,
// and fold a stack of Filters back into one. Each takes one node whose
// children are already rewritten and returns any node that is not a Filter
// unchanged; none needs the graph.

#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer::rewrite {

// Moves the conjuncts of an AND tree into `out`, left before right; any
// other expression is one conjunct.
void collect_conjuncts(ast::Expr expr, std::vector<ast::Expr>& out);

// Filter(a AND b AND c, X) becomes Filter(c, Filter(b, Filter(a, X))).
[[nodiscard]] planner::LogicalPlan split_conjunctions(planner::LogicalPlan node);

// A Filter over an expansion whose input binds every name of the predicate
// goes below the expansion; over a CartesianProduct, into the side that
// binds them (the left side first). Filters between it and that node are
// passed, and stay. Otherwise it stays.
[[nodiscard]] planner::LogicalPlan push_down_filters(planner::LogicalPlan node);

// Filter(outer, Filter(inner, X)) becomes Filter(inner AND outer, X).
[[nodiscard]] planner::LogicalPlan merge_filters(planner::LogicalPlan node);

}  // namespace cypher::optimizer::rewrite
