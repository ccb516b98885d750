#pragma once

// Planning of one single query: its clauses, WITH and RETURN, bottom-up
// from an EmptyRow.

#include "cypher/ast/ast.h"
#include "cypher/query_error.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::planner {

// The plan of a checked single query. Raises no error for a query that
// passed the semantic checks.
[[nodiscard]] QueryExpected<LogicalPlan> plan_single_query(const ast::SingleQuery& query,
                                                                     const IndexCatalog& catalog);

}  // namespace cypher::planner
