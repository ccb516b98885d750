#pragma once

// Join ordering: each CartesianProduct, with the Filters stacked over it,
// is flattened into its inputs and predicates and rebuilt in the order the
// cost model finds cheapest, each predicate placed right above the smallest
// product that binds all its names, and tested once: one that names nothing
// (rand() < 0.5, $flag) goes above the whole product, not on every input.
// Up to kMaxExhaustiveInputs inputs (and kMaxExhaustivePredicates
// predicates) every order is tried, bushy ones included; beyond, inputs
// join greedily, left-deep.

#include <cstdint>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/optimizer/estimates.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer::join_order {

inline constexpr size_t kMaxExhaustiveInputs = 8;
inline constexpr size_t kMaxExhaustivePredicates = 64;

// Orders every product the walk reaches: it goes down through expansions,
// filters, projections, sorts, limits, skips, aggregations, unions, hash
// joins and optional expansions, and stops at every other kind (a product
// under an UNWIND, a LOAD CSV, a path binding, a procedure call or a
// shortest path keeps its written order).
[[nodiscard]] planner::LogicalPlan reorder(planner::LogicalPlan plan, Estimator& estimator);

// Orders one product: `node` is a CartesianProduct or a stack of Filters
// over one. Anything else comes back unchanged.
[[nodiscard]] planner::LogicalPlan order_product(planner::LogicalPlan node, Estimator& estimator);

// Appends copies of the inputs of the product at or below `node` (left to
// right) and of the conjuncts of the Filters over and between its products
// (inner Filters first); answers whether a product was found. A Filter whose
// subtree holds no product is one input with its subtree.
bool flatten_product(const planner::LogicalPlan& node, std::vector<planner::LogicalPlan>& inputs,
                     std::vector<ast::Expr>& predicates);

}  // namespace cypher::optimizer::join_order
