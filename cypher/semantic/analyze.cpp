#include "cypher/semantic/analyze.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/semantic/check_clauses.h"
#include "cypher/semantic/check_expression.h"
#include "cypher/semantic/expression_facts.h"
#include "cypher/semantic/projection_rules.h"

namespace cypher::semantic {

using ast::Expr;
using ast::ProjectionItem;

namespace {

enum class Projection : uint8_t { With, Return };

const std::vector<ProjectionItem>* explicit_items(const ast::ProjectionItems& items) {
  const auto* e = std::get_if<ast::ProjectionItems::Explicit>(&items.value);
  return e != nullptr ? &e->items : nullptr;
}

bool aggregates(const std::vector<ProjectionItem>* items) {
  return items != nullptr && std::any_of(items->begin(), items->end(),
                                         [](const ProjectionItem& i) { return contains_aggregate(i.expr); });
}

// The kind a WITH item gives the name it projects.
VarKind projected_kind(const Expr& e, const Scope& scope) {
  if (const auto* v = e.get_if<Expr::Variable>()) return scope.lookup(v->name).value_or(VarKind::Scalar);
  if (is_constant_literal(e)) return VarKind::LiteralScalar;
  if (e.is<Expr::MapLiteral>()) return VarKind::MapScalar;
  if (e.is<Expr::ListLiteral>()) return VarKind::ListScalar;
  return VarKind::Scalar;
}

// A copy of `scope`, strict, with every name of `projected` set to its
// projected kind: what ORDER BY and WHERE of a WITH see.
Scope with_projection(const Scope& scope, const Scope& projected) {
  Scope out = scope;
  out.set_strict(true);
  for (const auto& [name, kind] : projected) out.set(name, kind);
  return out;
}

QueryExpected<void> check_sort_variables(const Expr& e, const Scope& order_scope) {
  const Expr* inner = &e;
  while (const auto* p = inner->get_if<Expr::Property>()) inner = &*p->object;
  if (const auto* v = inner->get_if<Expr::Variable>()) {
    if (!order_scope.contains(v->name)) return fail(fmt::format("Variable `{}` not defined", v->name));
  } else if (const auto* f = inner->get_if<Expr::FunctionCall>()) {
    for (const Expr& arg : f->args) TRY(check_sort_variables(arg, order_scope));
  }
  return {};
}

// One ORDER BY item of a WITH (with its ORDER BY scope) or of a RETURN.
QueryExpected<void> check_sort_item(const Expr& e, const std::vector<ProjectionItem>* items,
                                    Projection variant, const Scope* order_scope) {
  if (!aggregates(items)) {
    if (variant == Projection::With) TRY(check_sort_variables(e, *order_scope));
    if (contains_aggregate(e))
      return fail(
          "In a WITH/RETURN with no aggregation, it is not possible to sort on an aggregation function");
    return {};
  }
  if (!contains_aggregate(e)) return {};
  const planner::NameSet keys = grouping_keys(*items);
  for (const std::string& ref : grouping_refs(e))
    if (!keys.contains(ref)) return fail("Ambiguous aggregation expression in ORDER BY");
  if (variant == Projection::Return) return {};
  // An aggregate sorted on must be one of the projected aggregating items
  // as a whole, matched by structure.
  for (const Expr* call : aggregate_calls(e)) {
    const bool projected = std::any_of(items->begin(), items->end(), [&](const ProjectionItem& item) {
      return contains_aggregate(item.expr) && item.expr == *call;
    });
    if (!projected) return fail(fmt::format("Variable `{}` not defined", aggregate_text(*call)));
  }
  return {};
}

QueryExpected<void> check_distinct_order(const std::vector<ProjectionItem>& items,
                                         const std::vector<ast::SortItem>& order_by) {
  const planner::NameSet keys = grouping_keys(items);
  planner::NameSet projected;
  for (const ProjectionItem& item : items) {
    if (const auto* v = item.expr.get_if<Expr::Variable>()) {
      projected.insert(v->name);
      if (item.alias) projected.insert(*item.alias);
    }
  }
  for (const ast::SortItem& sort : order_by) {
    for (const std::string& ref : grouping_refs(sort.expr)) {
      if (keys.contains(ref)) continue;
      const size_t dot = ref.find('.');
      if (dot != std::string::npos && projected.contains(std::string_view(ref).substr(0, dot))) continue;
      return fail(fmt::format(
          "In a RETURN with DISTINCT, ORDER BY expression `{}` is not part of the RETURN projection", ref));
    }
  }
  return {};
}

QueryExpected<void> check_skip_and_limit(const std::optional<Expr>& skip, const std::optional<Expr>& limit) {
  if (skip) TRY(check_skip_limit(*skip, "SKIP"));
  if (limit) TRY(check_skip_limit(*limit, "LIMIT"));
  return {};
}

// The scope a WITH projects, after the rules of its items.
QueryExpected<Scope> project_with(const ast::WithClause& with, const Scope& scope) {
  Scope projected;
  projected.set_strict(true);
  const auto* items = explicit_items(with.items);
  if (items == nullptr) {
    for (const auto& [name, kind] : scope) projected.set(name, kind);
    return projected;
  }
  planner::NameSet aliases;
  for (const ProjectionItem& item : *items) {
    TRY(check_expression(item.expr, scope));
    if (contains_pattern_expression(item.expr))
      return fail("Pattern expressions are not allowed in a WITH clause");
    std::string name;
    if (!item.alias) {
      if (!item.expr.is<Expr::Variable>() && !item.expr.is<Expr::Property>())
        return fail("Expression in WITH must be aliased (use AS)");
      name = column_name(item.expr);
    } else {
      if (aliases.insert(*item.alias))
        return fail(
            fmt::format("Multiple result columns with the same name are not supported: `{}`", *item.alias));
      name = *item.alias;
    }
    projected.set(std::move(name), projected_kind(item.expr, scope));
  }
  TRY(check_grouping(*items));
  return projected;
}

// The names of a projection's columns; `column` names an explicit item.
template <typename Name>
ProjectedNames projected_names(const std::vector<ProjectionItem>* items, const Scope& scope, Name column) {
  ProjectedNames names;
  if (items == nullptr) {
    for (const auto& [name, kind] : scope) names.push_back(name);
    return names;
  }
  names.reserve(items->size());
  for (const ProjectionItem& item : *items) names.push_back(item.alias ? *item.alias : column(item));
  return names;
}

QueryExpected<ProjectedNames> check_with(const ast::WithClause& with, Scope& scope) {
  Scope projected = TRY(project_with(with, scope));
  const auto* items = explicit_items(with.items);
  if (with.order_by) {
    const Scope order_scope = with_projection(scope, projected);
    for (const ast::SortItem& sort : *with.order_by)
      TRY(check_sort_item(sort.expr, items, Projection::With, &order_scope));
  }
  TRY(check_skip_and_limit(with.skip, with.limit));
  if (with.where_clause) {
    if (aggregates(items))
      TRY(check_expression(*with.where_clause, projected));
    else
      TRY(check_expression(*with.where_clause, with_projection(scope, projected)));
  }
  ProjectedNames names =
      projected_names(items, scope, [](const ProjectionItem& item) { return column_name(item.expr); });
  scope = std::move(projected);
  return names;
}

QueryExpected<ProjectedNames> check_return(const ast::ReturnClause& ret, Scope& scope) {
  scope.set_strict(true);
  const auto* items = explicit_items(ret.items);
  if (items == nullptr) {
    if (scope.empty()) return fail("RETURN * is not allowed when there are no variables in scope");
  } else {
    planner::NameSet aliases;
    for (const ProjectionItem& item : *items) {
      TRY(check_expression(item.expr, scope));
      if (contains_pattern_expression(item.expr))
        return fail("Pattern expressions are not allowed in a RETURN clause");
      if (item.alias && aliases.insert(*item.alias))
        return fail(
            fmt::format("Multiple result columns with the same name are not supported: `{}`", *item.alias));
    }
    TRY(check_grouping(*items));
  }
  TRY(check_skip_and_limit(ret.skip, ret.limit));
  if (ret.order_by) {
    if (ret.distinct && items != nullptr) TRY(check_distinct_order(*items, *ret.order_by));
    for (const ast::SortItem& sort : *ret.order_by)
      TRY(check_sort_item(sort.expr, items, Projection::Return, nullptr));
  }
  return projected_names(items, scope, ast::projection_column_name);
}

bool is_standalone_call(const ast::SingleQuery& query) {
  return query.parts.empty() && !query.final_part.return_clause && query.final_part.clauses.size() == 1 &&
         std::holds_alternative<ast::Clause::Call>(query.final_part.clauses[0].value);
}

}  // namespace

QueryExpected<QueryScopes> check_single_query(const ast::SingleQuery& query) {
  QueryScopes scopes;
  Scope scope;
  for (const ast::QueryPart& part : query.parts) {
    for (const ast::Clause& clause : part.clauses) TRY(check_clauses(clause, scope, false));
    scopes.withs.push_back(TRY(check_with(part.with, scope)));
  }
  const bool standalone = is_standalone_call(query);
  for (const ast::Clause& clause : query.final_part.clauses) TRY(check_clauses(clause, scope, standalone));
  if (query.final_part.return_clause)
    scopes.returns = TRY(check_return(*query.final_part.return_clause, scope));
  return scopes;
}

std::optional<std::vector<std::string>> return_column_names(const ast::SingleQuery& query) {
  if (!query.final_part.return_clause) return std::nullopt;
  const auto* items = explicit_items(query.final_part.return_clause->items);
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(items->size());
  for (const ProjectionItem& item : *items)
    names.push_back(item.alias ? *item.alias : column_name(item.expr));
  return names;
}

QueryExpected<Analysis> analyze(const ast::Statement& statement) {
  Analysis analysis;
  const auto* query = std::get_if<ast::Statement::Query>(&statement.value);
  if (query == nullptr) return analysis;
  analysis.queries.push_back(TRY(check_single_query(query->first)));
  for (const ast::QueryUnion& part : query->unions)
    analysis.queries.push_back(TRY(check_single_query(part.query)));
  if (query->unions.empty()) return analysis;
  const auto first_names = return_column_names(query->first);
  const bool first_all = query->unions.front().all;
  for (const ast::QueryUnion& part : query->unions) {
    const auto names = return_column_names(part.query);
    if (first_names && names && *first_names != *names)
      return fail("All sub queries in an UNION must have the same return column names");
    if (part.all != first_all) return fail("Invalid combination of UNION and UNION ALL");
  }
  return analysis;
}

}  // namespace cypher::semantic
