#pragma once

// A Filter over a CartesianProduct whose predicate holds equalities between
// an expression of the left side and one of the right side becomes a
// HashJoin on those pairs, with the other conjuncts as Filters above it.

#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer::rewrite {

// Conjuncts a = b (one link, Eq) whose sides each mention names of one side
// of the product only, and both mention some, become key pairs in conjunct
// order (each key on the side it belongs to); every other conjunct is
// wrapped back around the result, first innermost. Without a key pair the
// product stays. Any node other than a Filter over a product is returned
// unchanged.
[[nodiscard]] planner::LogicalPlan introduce_hash_join(planner::LogicalPlan node);

}  // namespace cypher::optimizer::rewrite
