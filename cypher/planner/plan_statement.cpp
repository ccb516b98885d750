/*
 * Turns one analysed statement into a logical plan by visiting the alternative it holds. A query
 * has its single queries planned one after another and folded into Unions, while a schema command
 * is converted to a plan node directly. The shorter overload only supplies plan_single_query as
 * the callback, so both overloads check and combine in the same way.
 */
#include "cypher/planner/plan_statement.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/planner/single_query_planner.h"

namespace cypher::planner {

using ast::Statement;
using L = LogicalPlan;

QueryExpected<LogicalPlan> plan_statement(const Statement& statement, const semantic::Analysis& analysis,
                                          const IndexCatalog& catalog) {
  // The callback is a named local, so it stays alive until the forwarded call has returned.
  auto plan_single = [](const ast::SingleQuery& query, const semantic::QueryScopes& scopes,
                        const IndexCatalog& c) { return plan_single_query(query, scopes, c); };
  return plan_statement(statement, analysis, catalog, plan_single);
}

QueryExpected<LogicalPlan> plan_statement(const Statement& statement, const semantic::Analysis& analysis,
                                          const IndexCatalog& catalog, SingleQueryPlanner plan_single) {
  return std::visit(core::util::Overloaded{
                        [&](const Statement::Query& q) -> QueryExpected<LogicalPlan> {
                          // Scopes are matched to single queries by position, so two UNION parts
                          // need three entries. Without this check a shorter analysis would be
                          // indexed past its end below.
                          if (analysis.queries.size() != q.unions.size() + 1)
                            return std::unexpected(
                                QueryError::runtime("planning was handed the analysis of another statement")
                                    .with_kind(QueryError::Kind::Internal));
                          LogicalPlan plan = TRY(plan_single(q.first, analysis.queries[0], catalog));
                          for (size_t i = 0; i < q.unions.size(); ++i) {
                            const ast::QueryUnion& part = q.unions[i];
                            LogicalPlan right =
                                TRY(plan_single(part.query, analysis.queries[i + 1], catalog));
                            // The plan so far moves into the left box before the new Union is
                            // assigned back. For q1 UNION q2 UNION ALL q3, the first pass gives
                            // Union(q1, q2) and the second Union(that, q3), whose `all` comes from
                            // the second part.
                            plan = L::Union{PlanBox(std::move(plan)), PlanBox(std::move(right)), part.all};
                          }
                          return plan;
                        },
                        // A schema command plans as itself.
                        [](const Statement::CreateIndex& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::DropIndex& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::AnalyzeGraph& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::CreateConstraint& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::DropConstraint& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::CreateEdgeIndex& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::DropEdgeIndex& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::ShowIndexes& s) -> QueryExpected<LogicalPlan> { return s; },
                        [](const Statement::ShowConstraints& s) -> QueryExpected<LogicalPlan> { return s; },
                    },
                    statement.value);
}

}  // namespace cypher::planner
