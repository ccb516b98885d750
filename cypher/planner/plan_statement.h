#pragma once

// The planning entry of one checked statement. The execution driver calls,
// in order: parser::parse, semantic::analyze, planner::index_catalog,
// plan_statement with the analysis, and the optimizer with the same catalog.

#include "core/util/function_ref.h"
#include "cypher/ast/ast.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"
#include "cypher/semantic/analyze.h"

namespace cypher::planner {

using SingleQueryPlanner = core::util::FunctionRef<QueryExpected<LogicalPlan>(
    const ast::SingleQuery&, const semantic::QueryScopes&, const IndexCatalog&)>;

// A schema command becomes its one schema node. A query becomes the plan of
// its first single query, then one Union per UNION part, left-deep with the
// earlier queries on the left: q1 UNION q2 UNION q3 is
// Union(Union(q1, q2), q3), each Union with the flag of the keyword that
// introduced its right side. `analysis` is what semantic::analyze answered
// for this statement (one QueryScopes per single query). The statement is
// only read; the first error of single-query planning is returned, with
// nothing built kept.
[[nodiscard]] QueryExpected<LogicalPlan> plan_statement(const ast::Statement& statement,
                                                        const semantic::Analysis& analysis,
                                                        const IndexCatalog& catalog);

// The same, with single queries planned by `plan_single`.
[[nodiscard]] QueryExpected<LogicalPlan> plan_statement(const ast::Statement& statement,
                                                        const semantic::Analysis& analysis,
                                                        const IndexCatalog& catalog,
                                                        SingleQueryPlanner plan_single);

}  // namespace cypher::planner
