#pragma once

// Clause planning: the clauses of one query part, in written order, each on
// top of the plan so far. Reading and updating clauses alike wrap the
// current plan in the nodes they produce; the names each binds are added to
// the caller's set, which CREATE and MATCH consult.

#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"

namespace cypher::planner {

// The clauses planned on top of `plan`, which is taken over. `bound` holds
// the names bound so far and gains what the clauses bind (pattern variables,
// UNWIND and LOAD CSV aliases, yielded columns, created nodes, MERGE's
// generated names and path variables); it keeps what was added even on an
// error. Relies on the semantic checks (a created relationship has one type
// and no range, a CALL names a known procedure); never fails for a checked
// query. Draws generated names (generated_names.h). `nullable` holds the
// names of `bound` that may be null; the subqueries in the clauses are
// guarded against them (null_starts.h) and it is kept up to date as `bound`.
[[nodiscard]] QueryExpected<LogicalPlan> plan_clause(const std::vector<ast::Clause>& clauses,
                                                     LogicalPlan plan, NameSet& bound, NameSet& nullable,
                                                     const IndexCatalog& catalog);

}  // namespace cypher::planner
