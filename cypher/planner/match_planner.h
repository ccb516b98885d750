#pragma once

// MATCH planning: the pattern parts of one MATCH, each planned on its own in
// written order and joined onto the plan so far, either in place of the
// part's EmptyRow start (when it begins at a bound node) or by a
// CartesianProduct. The shortest-path forms are planned here; ordinary parts
// through the pattern-chain planner. The WHERE is the caller's.
//
// The relationships of all ordinary parts of one MATCH are pairwise
// different: a grafted part's expansions list the earlier parts'
// relationships in `bound_rels` beside the chain's own; parts joined by a
// product are checked by one kAllDifferent Filter over all relationships
// bound so far, placed below the next grafted part or on top. Every name
// checked is bound below the check. Shortest paths take no part.

#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"

namespace cypher::planner {

// The most relationships one pattern part, and one MATCH, may have. Each
// expansion lists the relationships before it in the MATCH (`bound_rels`),
// so a plan grows with the square of their number; more are refused rather
// than exhausting memory.
inline constexpr size_t kMaxPatternHops = 512;

// The parts planned on top of `input`, which is taken over; an EmptyRow
// input is dropped rather than joined. `bound` holds the names bound before
// the MATCH and is only read. An empty part list returns the input. Fails
// (kind Semantic) only for a part, or all parts together, longer than
// kMaxPatternHops. Draws generated names (generated_names.h).
[[nodiscard]] QueryExpected<LogicalPlan> plan_match(const std::vector<ast::PatternPart>& parts,
                                                    LogicalPlan input, const NameSet& bound,
                                                    const IndexCatalog& catalog);

// id(generated) = id(variable): the check that a name the chain bound afresh
// is the variable bound before.
[[nodiscard]] ast::Expr recheck_predicate(const std::string& generated, const std::string& variable);

}  // namespace cypher::planner
