#pragma once

// Planning of one single query: its query parts, each a list of clauses
// closed by a WITH, then the final clauses and the optional RETURN, bottom-up
// from an EmptyRow. Projections are planned here: grouping and aggregation,
// ORDER BY, DISTINCT, SKIP, LIMIT and the WHERE of a WITH.

#include "cypher/ast/ast.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"
#include "cypher/semantic/analyze.h"

namespace cypher::planner {

// The plan of a checked single query. `scopes` is what the semantic checks
// of this query handed on: the names each WITH binds (the bound names of the
// next part) and what each `*` projects. The query is only read.
//
// The shape of a projection, from the bottom: the clauses' plan, then
// - aggregating (an item contains an aggregate): EagerAggregation, Sort,
//   Skip, Limit, then the WHERE of a WITH as a Filter; a RETURN whose
//   grouping keys are not all written before its aggregates gets a
//   Projection that puts the columns back in written order;
// - DISTINCT: Sort, Projection (distinct), Skip, Limit, then the WHERE of a
//   WITH as a Filter when there was a SKIP or LIMIT (else it is the
//   Projection's filter): duplicates go before rows are counted;
// - otherwise: Sort, Skip, Limit, Projection (with the WHERE as its filter).
// `*` projects the visible variables in binding order, never the planner's
// generated names; an unaliased WITH item is named as the checks named it.
// Fails only with an internal error when `scopes` does not belong to
// `query`.
[[nodiscard]] QueryExpected<LogicalPlan> plan_single_query(const ast::SingleQuery& query,
                                                           const semantic::QueryScopes& scopes,
                                                           const IndexCatalog& catalog);

}  // namespace cypher::planner
