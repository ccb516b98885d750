#include "cypher/planner/single_query_planner.h"

#include <algorithm>

#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/planner/clause_planner.h"
#include "cypher/planner/null_starts.h"
#include "cypher/planner/projection_rewrite.h"
#include "cypher/planner/variables.h"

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

// Whether evaluating `e` again on a row gives the value the projection
// made of it: a variable, or a property of one (nothing writes between the
// Sort and the projection above it).
bool same_when_read_again(const Expr& e) {
  if (e.is<Expr::Variable>()) return true;
  const auto* property = e.get_if<Expr::Property>();
  return property != nullptr && property->object->is<Expr::Variable>();
}

// A plain item carrying the column `name` on.
ProjectionItem carried(const std::string& name) {
  ProjectionItem item{Expr::Variable{name}, std::nullopt, std::nullopt};
  if (ast::projection_column_name(item) != name) item.alias = name;
  return item;
}

std::vector<std::string> sorted_names(const NameSet& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The two projections of a sort by projected values: `first` lies below
// the Sort, `last` above SKIP and LIMIT.
struct SplitProjection {
  std::vector<ProjectionItem> first;
  std::vector<ProjectionItem> last;
};

// Sorting by an alias must sort the values that are returned, which a
// second evaluation of a non-deterministic item would not give. The items
// the ORDER BY names by alias are projected below the Sort, with the input
// names the sort and the other items still read; the Sort reads them as
// they are and the projection above the cut copies them and computes the
// rest, for the kept rows only. None when every such item reads the same
// value again: the Sort then stays below the projection, where the scan
// and sort shortcuts see the input.
std::optional<SplitProjection> split_for_sort(const std::vector<ProjectionItem>& items,
                                              const std::vector<ast::SortItem>& sort, const Expr* where) {
  NameSet aliases;
  for (const ProjectionItem& item : items)
    if (item.alias) aliases.insert(*item.alias);
  NameSet read_by_sort;
  for (const ast::SortItem& s : sort) collect_variables(s.expr, read_by_sort);
  std::vector<bool> early(items.size(), false);
  bool needed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].alias || !read_by_sort.contains(*items[i].alias)) continue;
    early[i] = true;
    needed = needed || !same_when_read_again(items[i].expr);
  }
  if (!needed) return std::nullopt;
  NameSet inputs;
  for (const std::string& name : read_by_sort)
    if (!aliases.contains(name)) inputs.insert(name);
  NameSet read_later;
  for (size_t i = 0; i < items.size(); ++i)
    if (!early[i]) collect_variables(items[i].expr, read_later);
  if (where != nullptr) collect_variables(*where, read_later);
  // A later item that reads an input name an early column replaces gets
  // all items computed early.
  NameSet early_columns;
  bool clash = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!early[i]) continue;
    const std::string column = ast::projection_column_name(items[i]);
    const auto* variable = items[i].expr.get_if<Expr::Variable>();
    clash = clash || (read_later.contains(column) && (variable == nullptr || variable->name != column));
    early_columns.insert(column);
  }
  if (clash) {
    std::fill(early.begin(), early.end(), true);
    for (const ProjectionItem& item : items) early_columns.insert(ast::projection_column_name(item));
  } else {
    for (const std::string& name : read_later) inputs.insert(name);
  }
  SplitProjection split;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!early[i]) {
      split.last.push_back(items[i]);
      continue;
    }
    split.first.push_back(items[i]);
    split.last.push_back(carried(ast::projection_column_name(items[i])));
  }
  for (const std::string& name : sorted_names(inputs))
    if (!early_columns.contains(name)) split.first.push_back(carried(name));
  return split;
}

// Under DISTINCT the Sort goes above the projection when an item it reads
// would not read the same value again: the sort expressions over the
// columns, or none when they read anything else or need not move.
std::optional<std::vector<ast::SortItem>> sort_over_columns(const std::vector<ProjectionItem>& items,
                                                            const std::vector<ast::SortItem>& sort) {
  std::vector<ast::SortItem> out;
  bool needed = false;
  for (const ast::SortItem& s : sort) {
    Expr e = replace_projected_expressions(inline_projection_aliases(s.expr, items), items);
    NameSet names;
    collect_variables(e, names);
    for (const std::string& name : names) {
      const auto item = std::find_if(items.begin(), items.end(), [&](const ProjectionItem& i) {
        return ast::projection_column_name(i) == name;
      });
      if (item == items.end()) return std::nullopt;
      needed = needed || !same_when_read_again(item->expr);
    }
    out.push_back(ast::SortItem{std::move(e), s.ascending});
  }
  if (!needed) return std::nullopt;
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

  const std::optional<Expr> where =
      body.where ? std::optional<Expr>(guard_null_starts(*body.where, after)) : std::nullopt;
  std::vector<ast::SortItem> written;
  if (body.order_by) {
    written.reserve(body.order_by->size());
    for (const ast::SortItem& item : *body.order_by)
      written.push_back(ast::SortItem{guard_null_starts(item.expr, visible), item.ascending});
  }
  // The sort expressions over the input of the projection (or the columns
  // of the aggregation).
  auto below = [&] {
    std::vector<ast::SortItem> sort;
    sort.reserve(written.size());
    for (const ast::SortItem& item : written) {
      Expr e = inline_projection_aliases(item.expr, items);
      if (aggregating) e = replace_projected_expressions(e, items);
      sort.push_back(ast::SortItem{std::move(e), item.ascending});
    }
    return sort;
  };
  nullable = std::move(after);
  if (aggregating) {
    // The groups are distinct already.
    if (body.order_by) plan = L::Sort{below(), PlanBox(std::move(plan))};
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
    std::optional<std::vector<ast::SortItem>> above =
        body.order_by ? sort_over_columns(items, written) : std::nullopt;
    if (body.order_by && !above) plan = L::Sort{below(), PlanBox(std::move(plan))};
    plan = L::Projection{std::move(items), true, cut ? std::nullopt : where, PlanBox(std::move(plan))};
    if (above) plan = L::Sort{std::move(*above), PlanBox(std::move(plan))};
    plan = wrap_skip_limit(std::move(plan), body);
    if (cut && where) plan = L::Filter{*where, PlanBox(std::move(plan))};
    return plan;
  }
  if (body.order_by) {
    if (std::optional<SplitProjection> split = split_for_sort(items, written, where ? &*where : nullptr)) {
      plan = L::Projection{std::move(split->first), false, std::nullopt, PlanBox(std::move(plan))};
      plan = L::Sort{std::move(written), PlanBox(std::move(plan))};
      plan = wrap_skip_limit(std::move(plan), body);
      return L::Projection{std::move(split->last), false, where, PlanBox(std::move(plan))};
    }
    plan = L::Sort{below(), PlanBox(std::move(plan))};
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
