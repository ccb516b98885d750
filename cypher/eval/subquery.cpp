/*
 * Answers patterns and queries nested in an expression by planning them on the spot, running the
 * plan from a map of the outer variables, and reducing the resulting rows to a Bool, a count or a
 * list. The pattern forms share plan_clause; the query form passes the semantic check first,
 * because its planner takes the scopes that check returns. Rows are gathered in a vector before
 * the answer is formed, for existence as well. A failing step ends the evaluation with its error
 * through TRY.
 */
#include "cypher/eval/subquery.h"

#include <atomic>

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/eval/plan_rows.h"
#include "cypher/eval/query_state.h"
#include "cypher/name_set.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/match_planner.h"
#include "cypher/planner/single_query_planner.h"
#include "cypher/semantic/analyze.h"

namespace cypher::eval {

namespace {

using planner::LogicalPlan;
using planner::PlanBox;

std::atomic<uint64_t> next_pc_number{0};

// The clause's pattern planned on its own from an EmptyRow, with its WHERE
// on top (above the path binding, so the predicate can use the path).
QueryExpected<LogicalPlan> plan_clause(const std::vector<ast::PatternPart>& parts,
                                       const std::optional<std::string>& path_variable,
                                       std::vector<std::string> nodes, std::vector<std::string> rels,
                                       const std::optional<ast::Expr>& where) {
  LogicalPlan plan =
      TRY(planner::plan_match(parts, LogicalPlan::EmptyRow{}, NameSet{}, planner::IndexCatalog{}));
  if (path_variable)
    plan = LogicalPlan::BindPath{*path_variable, std::move(nodes), std::move(rels), PlanBox(std::move(plan))};
  if (where) plan = LogicalPlan::Filter{*where, PlanBox(std::move(plan))};
  return plan;
}

}  // namespace

ValueMap outer_row(const frame::Frame& row, const frame::FrameLayout& layout) {
  ValueMap out;
  // The smaller size bounds both row[i] and names()[i]: with 2 cells and 3 names the third name is
  // left out, just like a null cell.
  const size_t n = std::min(row.size(), layout.width());
  for (size_t i = 0; i < n; ++i)
    if (!row[i].is_null()) out.insert_or_assign(layout.names()[i], row[i].to_value());
  return out;
}

std::string pattern_comprehension_name() {
  // Relaxed order is enough: fetch_add gives each caller a different number, and no other data is
  // published through the counter.
  return fmt::format("__pc_{}", next_pc_number.fetch_add(1, std::memory_order_relaxed));
}

QueryExpected<CypherValue> eval_pattern_match(const ast::MatchClause& clause, PatternAnswer answer,
                                              const ValueMap& outer, const core::graph::GraphAccess& graph) {
  // The name lists can stay empty because plan_clause uses them only when there is a path variable
  // to bind.
  const LogicalPlan plan = TRY(plan_clause(clause.pattern.parts, std::nullopt, {}, {}, clause.where_clause));
  const std::vector<ValueMap> rows = TRY(run_plan_rows(plan, outer, graph));
  if (answer == PatternAnswer::Count) return CypherValue(static_cast<int64_t>(rows.size()));
  return CypherValue(!rows.empty());
}

QueryExpected<CypherValue> eval_query_exists(const ast::SingleQuery& query, const ValueMap& outer,
                                             const core::graph::GraphAccess& graph) {
  const semantic::QueryScopes scopes = TRY(semantic::check_single_query(query, query_params()));
  const LogicalPlan plan = TRY(planner::plan_single_query(query, scopes, planner::IndexCatalog{}));
  const std::vector<ValueMap> rows = TRY(run_plan_rows(plan, outer, graph));
  return CypherValue(!rows.empty());
}

QueryExpected<CypherValue> eval_pattern_subquery(const std::optional<std::string>& path_variable,
                                                 const ast::MatchClause& clause, const ast::Expr& projection,
                                                 const ValueMap& outer,
                                                 const core::graph::GraphAccess& graph) {
  // A copy, because the naming below writes into the variables and the clause is const.
  std::vector<ast::PatternPart> parts = clause.pattern.parts;
  std::vector<std::string> nodes;
  std::vector<std::string> rels;
  // Names an unnamed element and records the name in pattern order. For (a)-[]->(b), nodes becomes
  // [a, b] and rels holds one generated name, so that BindPath can refer to each element.
  auto name = [](std::optional<std::string>& variable, std::vector<std::string>& names) {
    if (!variable) variable = pattern_comprehension_name();
    names.push_back(*variable);
  };
  for (ast::PatternPart& part : parts) {
    name(part.element.node.variable, nodes);
    for (ast::PatternChain& hop : part.element.chain) {
      name(hop.rel.variable, rels);
      name(hop.node.variable, nodes);
    }
  }
  const LogicalPlan plan =
      TRY(plan_clause(parts, path_variable, std::move(nodes), std::move(rels), clause.where_clause));

  // The whole outer row: its relationships stay bound for the pattern and
  // the projection (the row interpreter does not count them as used).
  const std::vector<ValueMap> rows = TRY(run_plan_rows(plan, outer, graph));

  CypherList values;
  values.reserve(rows.size());
  for (const ValueMap& row : rows) {
    // Rebuilt for each row, since the layout is taken from that row's own names.
    frame::FrameLayout layout = frame::FrameLayout::from_map(row);
    layout.add_expr_variables(projection);
    const frame::Frame f = frame::frame_from_map(row, layout);
    // One failing projection discards the values gathered so far and fails the whole
    // comprehension.
    values.push_back(TRY(eval_expr(projection, f, graph, layout)));
  }
  return CypherValue(std::move(values));
}

}  // namespace cypher::eval
