#include "cypher/planner/plan_statement.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/planner/single_query_planner.h"

namespace cypher::planner {

using ast::Statement;
using L = LogicalPlan;

QueryExpected<LogicalPlan> plan_statement(const Statement& statement, const IndexCatalog& catalog) {
  auto plan_single = [](const ast::SingleQuery& query, const IndexCatalog& c) {
    return plan_single_query(query, c);
  };
  return plan_statement(statement, catalog, plan_single);
}

QueryExpected<LogicalPlan> plan_statement(const Statement& statement, const IndexCatalog& catalog,
                                          SingleQueryPlanner plan_single) {
  return std::visit(core::util::Overloaded{
                        [&](const Statement::Query& q) -> QueryExpected<LogicalPlan> {
                          LogicalPlan plan = TRY(plan_single(q.first, catalog));
                          for (const ast::QueryUnion& part : q.unions) {
                            LogicalPlan right = TRY(plan_single(part.query, catalog));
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
