#include "cypher/semantic/analyze.h"

#include <algorithm>
#include <unordered_map>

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

// What the rules of one WITH or RETURN need to know of its items, worked
// out once per projection: rules applied per sort item must not walk every
// item again, or a wide statement costs the square of its length.
class ProjectionFacts {
 public:
  // `items` is null for *; it must outlive the facts.
  explicit ProjectionFacts(const std::vector<ProjectionItem>* items) : items_(items) {
    if (items == nullptr) return;
    keys_ = grouping_keys(*items);
    for (const ProjectionItem& item : *items) {
      if (!contains_aggregate(item.expr)) continue;
      aggregates_ = true;
      const auto* call = item.expr.get_if<Expr::FunctionCall>();
      if (call != nullptr && is_aggregate_name(call->name))
        whole_aggregates_.emplace(ast::structural_hash(item.expr), &item.expr);
    }
  }

  [[nodiscard]] const std::vector<ProjectionItem>* items() const { return items_; }
  // Whether some item aggregates.
  [[nodiscard]] bool aggregates() const { return aggregates_; }
  // The grouping keys of the items (grouping_keys).
  [[nodiscard]] const NameSet& keys() const { return keys_; }
  // Whether an item is, as a whole, this aggregate call (matched by structure).
  [[nodiscard]] bool projects_aggregate(const Expr& call) const {
    auto [first, last] = whole_aggregates_.equal_range(ast::structural_hash(call));
    return std::any_of(first, last, [&](const auto& entry) { return *entry.second == call; });
  }

 private:
  const std::vector<ProjectionItem>* items_;
  bool aggregates_ = false;
  NameSet keys_;
  std::unordered_multimap<uint64_t, const Expr*> whole_aggregates_;
};

// The kind a WITH item gives the name it projects.
VarKind projected_kind(const Expr& e, const Scope& scope) {
  if (const auto* v = e.get_if<Expr::Variable>()) return scope.lookup(v->name).value_or(VarKind::Scalar);
  if (is_constant_literal(e)) return VarKind::LiteralScalar;
  if (e.is<Expr::MapLiteral>()) return VarKind::MapScalar;
  if (e.is<Expr::ListLiteral>()) return VarKind::ListScalar;
  return VarKind::Scalar;
}

// Makes `scope` strict with every name of `projected` set to its projected
// kind: what ORDER BY and WHERE of a WITH see. Called under a Shadow of
// `scope`, which takes it back.
void overlay_projection(Scope& scope, const Scope& projected) {
  scope.set_strict(true);
  for (const auto& [name, kind] : projected) scope.set(name, kind);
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

// Whether a projection item without an aggregate refers to `name` (as
// itself or through a property).
bool mentioned_by_grouping_item(const std::vector<ProjectionItem>& items, std::string_view name) {
  for (const ProjectionItem& item : items) {
    if (contains_aggregate(item.expr)) continue;
    for (const std::string& ref : grouping_refs(item.expr))
      if (std::string_view(ref).substr(0, ref.find('.')) == name) return true;
  }
  return false;
}

// One ORDER BY item of a WITH (with its ORDER BY scope) or of a RETURN.
QueryExpected<void> check_sort_item(const Expr& e, const ProjectionFacts& facts, Projection variant,
                                    const Scope* order_scope) {
  if (!facts.aggregates()) {
    if (variant == Projection::With) TRY(check_sort_variables(e, *order_scope));
    if (contains_aggregate(e))
      return fail(
          "In a WITH/RETURN with no aggregation, it is not possible to sort on an aggregation function");
    return {};
  }
  if (!contains_aggregate(e)) return {};
  for (const std::string& ref : grouping_refs(e)) {
    if (facts.keys().contains(ref)) continue;
    // A variable that no grouping item mentions is gone after the
    // aggregation; one that an item mentions is there, but only as that item.
    const std::string_view root = std::string_view(ref).substr(0, ref.find('.'));
    if (facts.items() != nullptr && !mentioned_by_grouping_item(*facts.items(), root))
      return fail(fmt::format("Variable `{}` not defined", root));
    return fail("Ambiguous aggregation expression in ORDER BY");
  }
  if (variant == Projection::Return) return {};
  // An aggregate sorted on must be one of the projected aggregating items
  // as a whole, matched by structure.
  for (const Expr* call : aggregate_calls(e))
    if (!facts.projects_aggregate(*call))
      return fail(fmt::format("Variable `{}` not defined", aggregate_text(*call)));
  return {};
}

QueryExpected<void> check_distinct_order(const ProjectionFacts& facts,
                                         const std::vector<ast::SortItem>& order_by) {
  NameSet projected;
  for (const ProjectionItem& item : *facts.items()) {
    if (const auto* v = item.expr.get_if<Expr::Variable>()) {
      projected.insert(v->name);
      if (item.alias) projected.insert(*item.alias);
    }
  }
  for (const ast::SortItem& sort : order_by) {
    for (const std::string& ref : grouping_refs(sort.expr)) {
      if (facts.keys().contains(ref)) continue;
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

// The scope the explicit items of a WITH project, after the rules of its
// items.
QueryExpected<Scope> project_with(const std::vector<ProjectionItem>& items, Scope& scope) {
  Scope projected;
  projected.set_strict(true);
  NameSet aliases;
  for (const ProjectionItem& item : items) {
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
  TRY(check_grouping(items));
  return projected;
}

// The names of a projection's columns; `column` names an explicit item.
template <typename Name>
ProjectedNames projected_names(const std::vector<ProjectionItem>* items, const Scope& scope, Name column) {
  if (items == nullptr) return ProjectedNames(scope.names_in_order());
  ProjectedNames::List names;
  names.reserve(items->size());
  for (const ProjectionItem& item : *items) names.push_back(item.alias ? *item.alias : column(item));
  return ProjectedNames(std::move(names));
}

// The name an unaliased WITH item binds.
std::string column_of(const ProjectionItem& item) { return column_name(item.expr); }

QueryExpected<ProjectedNames> check_with(const ast::WithClause& with, Scope& scope) {
  const auto* items = explicit_items(with.items);
  const ProjectionFacts facts(items);
  if (items == nullptr) {
    // WITH * projects the scope as it is: ORDER BY, WHERE and the clauses
    // after it see the same names, now strictly.
    scope.set_strict(true);
    if (with.order_by)
      for (const ast::SortItem& sort : *with.order_by)
        TRY(check_sort_item(sort.expr, facts, Projection::With, &scope));
    TRY(check_skip_and_limit(with.skip, with.limit));
    if (with.where_clause) TRY(check_expression(*with.where_clause, scope));
    return projected_names(items, scope, column_of);
  }
  Scope projected = TRY(project_with(*items, scope));
  if (with.order_by) {
    const Scope::Shadow shadow(scope);
    overlay_projection(scope, projected);
    for (const ast::SortItem& sort : *with.order_by)
      TRY(check_sort_item(sort.expr, facts, Projection::With, &scope));
  }
  TRY(check_skip_and_limit(with.skip, with.limit));
  if (with.where_clause) {
    if (facts.aggregates()) {
      TRY(check_expression(*with.where_clause, projected));
    } else {
      const Scope::Shadow shadow(scope);
      overlay_projection(scope, projected);
      TRY(check_expression(*with.where_clause, scope));
    }
  }
  scope = std::move(projected);
  return projected_names(items, scope, column_of);
}

QueryExpected<ProjectedNames> check_return(const ast::ReturnClause& ret, Scope& scope) {
  scope.set_strict(true);
  const auto* items = explicit_items(ret.items);
  if (items == nullptr) {
    if (scope.empty()) return fail("RETURN * is not allowed when there are no variables in scope");
  } else {
    NameSet aliases;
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
    const ProjectionFacts facts(items);
    if (ret.distinct && items != nullptr) TRY(check_distinct_order(facts, *ret.order_by));
    for (const ast::SortItem& sort : *ret.order_by)
      TRY(check_sort_item(sort.expr, facts, Projection::Return, nullptr));
  }
  return projected_names(items, scope, ast::projection_column_name);
}

bool is_standalone_call(const ast::SingleQuery& query) {
  return query.parts.empty() && !query.final_part.return_clause && query.final_part.clauses.size() == 1 &&
         std::holds_alternative<ast::Clause::Call>(query.final_part.clauses[0].value);
}

}  // namespace

QueryExpected<QueryScopes> check_single_query(const ast::SingleQuery& query, const ValueMap& params) {
  QueryScopes scopes;
  Scope scope;
  for (const ast::QueryPart& part : query.parts) {
    for (const ast::Clause& clause : part.clauses) TRY(check_clauses(clause, scope, false, params));
    scopes.withs.push_back(TRY(check_with(part.with, scope)));
  }
  const bool standalone = is_standalone_call(query);
  for (const ast::Clause& clause : query.final_part.clauses)
    TRY(check_clauses(clause, scope, standalone, params));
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

QueryExpected<Analysis> analyze(const ast::Statement& statement, const ValueMap& params) {
  Analysis analysis;
  const auto* query = std::get_if<ast::Statement::Query>(&statement.value);
  if (query == nullptr) return analysis;
  analysis.queries.push_back(TRY(check_single_query(query->first, params)));
  for (const ast::QueryUnion& part : query->unions)
    analysis.queries.push_back(TRY(check_single_query(part.query, params)));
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
