#include "cypher/planner/single_query_planner.h"

#include <algorithm>

#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/planner/clause_planner.h"
#include "cypher/planner/null_starts.h"
#include "cypher/planner/projection_rewrite.h"

namespace cypher::planner {

using ast::Expr;
using ast::ProjectionItem;
using L = LogicalPlan;

namespace {

// The parts of a WITH or a RETURN that planning reads.
struct ProjectionBody {
  bool distinct;
  const ast::ProjectionItems& items;
  const std::optional<std::vector<ast::SortItem>>& order_by;
  const std::optional<Expr>& skip;
  const std::optional<Expr>& limit;
  const Expr* where;  // the WHERE of a WITH
  bool is_with;
};

QueryError scope_mismatch() {
  return QueryError::runtime("planning was handed the scopes of another query")
      .with_kind(QueryError::Kind::Internal);
}

// The items as planned: `*` becomes one variable per visible name, and an
// unaliased WITH item whose column name differs from the name the checks
// bound (a backquoted `n`, or n . x) takes that name as its alias.
QueryExpected<std::vector<ProjectionItem>> planned_items(const ProjectionBody& body,
                                                         const semantic::ProjectedNames& names) {
  std::vector<ProjectionItem> items;
  const auto* written = std::get_if<ast::ProjectionItems::Explicit>(&body.items.value);
  if (written == nullptr) {
    items.reserve(names.size());
    for (const std::string& name : names)
      items.push_back(ProjectionItem{Expr::Variable{name}, std::nullopt, std::nullopt});
    return items;
  }
  if (written->items.size() != names.size()) return std::unexpected(scope_mismatch());
  items = written->items;
  if (body.is_with)
    for (size_t i = 0; i < items.size(); ++i)
      if (ast::projection_column_name(items[i]) != names[i]) items[i].alias = names[i];
  return items;
}

LogicalPlan wrap_skip_limit(LogicalPlan plan, const ProjectionBody& body) {
  if (body.skip) plan = L::Skip{*body.skip, PlanBox(std::move(plan))};
  if (body.limit) plan = L::Limit{*body.limit, PlanBox(std::move(plan))};
  return plan;
}

// The names of the projection that may be null: all but those that pass on
// an entity variable as it is.
NameSet projected_nullable(const std::vector<ProjectionItem>& items, const semantic::ProjectedNames& names,
                           const NameSet& nullable) {
  NameSet out;
  for (size_t i = 0; i < items.size() && i < names.size(); ++i) {
    const auto* v = items[i].expr.get_if<Expr::Variable>();
    if (v == nullptr || nullable.contains(v->name)) out.insert(names[i]);
  }
  return out;
}

// `nullable` is the set of names that may be null below the projection on
// entry and after it on return.
QueryExpected<LogicalPlan> project(LogicalPlan plan, const ProjectionBody& body,
                                   const semantic::ProjectedNames& names, NameSet& nullable) {
  std::vector<ProjectionItem> items = TRY(planned_items(body, names));
  NameSet after = projected_nullable(items, names, nullable);
  NameSet visible = nullable;
  for (const std::string& name : after) visible.insert(name);
  for (ProjectionItem& item : items) item.expr = guard_null_starts(item.expr, nullable);
  const bool aggregating = std::any_of(
      items.begin(), items.end(), [](const ProjectionItem& item) { return contains_aggregate(item.expr); });

  bool keys_first = true;
  if (aggregating) {
    std::vector<ProjectionItem> keys;
    std::vector<ProjectionItem> aggregations;
    for (const ProjectionItem& item : items) {
      if (contains_aggregate(item.expr)) {
        aggregations.push_back(item);
      } else {
        keys_first = keys_first && aggregations.empty();
        keys.push_back(item);
      }
    }
    plan = L::EagerAggregation{std::move(keys), std::move(aggregations), PlanBox(std::move(plan))};
  }

  if (body.order_by) {
    std::vector<ast::SortItem> sort;
    sort.reserve(body.order_by->size());
    for (const ast::SortItem& written : *body.order_by) {
      Expr e = inline_projection_aliases(guard_null_starts(written.expr, visible), items);
      if (aggregating) e = replace_projected_expressions(e, items);
      sort.push_back(ast::SortItem{std::move(e), written.ascending});
    }
    plan = L::Sort{std::move(sort), PlanBox(std::move(plan))};
  }

  const std::optional<Expr> where =
      body.where ? std::optional<Expr>(guard_null_starts(*body.where, after)) : std::nullopt;
  nullable = std::move(after);
  if (aggregating) {
    // The groups are distinct already.
    plan = wrap_skip_limit(std::move(plan), body);
    if (where) return L::Filter{*where, PlanBox(std::move(plan))};
    if (body.is_with || keys_first) return plan;
    std::vector<ProjectionItem> columns;
    columns.reserve(items.size());
    for (const ProjectionItem& item : items)
      columns.push_back(
          ProjectionItem{Expr::Variable{ast::projection_column_name(item)}, std::nullopt, std::nullopt});
    return L::Projection{std::move(columns), false, std::nullopt, PlanBox(std::move(plan))};
  }
  if (body.distinct) {
    const bool cut = body.skip || body.limit;
    plan = L::Projection{std::move(items), true, cut ? std::nullopt : where, PlanBox(std::move(plan))};
    plan = wrap_skip_limit(std::move(plan), body);
    if (cut && where) plan = L::Filter{*where, PlanBox(std::move(plan))};
    return plan;
  }
  plan = wrap_skip_limit(std::move(plan), body);
  return L::Projection{std::move(items), false, where, PlanBox(std::move(plan))};
}

}  // namespace

QueryExpected<LogicalPlan> plan_single_query(const ast::SingleQuery& query,
                                             const semantic::QueryScopes& scopes,
                                             const IndexCatalog& catalog) {
  const auto& ret = query.final_part.return_clause;
  if (scopes.withs.size() != query.parts.size() || scopes.returns.has_value() != ret.has_value())
    return std::unexpected(scope_mismatch());
  LogicalPlan plan = L::EmptyRow{};
  NameSet bound;
  NameSet nullable;
  for (size_t i = 0; i < query.parts.size(); ++i) {
    const ast::QueryPart& part = query.parts[i];
    plan = TRY(plan_clause(part.clauses, std::move(plan), bound, nullable, catalog));
    const ast::WithClause& with = part.with;
    const ProjectionBody body{with.distinct, with.items, with.order_by,
                              with.skip,     with.limit, with.where_clause ? &*with.where_clause : nullptr,
                              true};
    plan = TRY(project(std::move(plan), body, scopes.withs[i], nullable));
    bound = NameSet();
    for (const std::string& name : scopes.withs[i]) bound.insert(name);
  }
  plan = TRY(plan_clause(query.final_part.clauses, std::move(plan), bound, nullable, catalog));
  if (ret) {
    const ProjectionBody body{ret->distinct, ret->items, ret->order_by, ret->skip,
                              ret->limit,    nullptr,    false};
    plan = TRY(project(std::move(plan), body, *scopes.returns, nullable));
  }
  return plan;
}

}  // namespace cypher::planner
