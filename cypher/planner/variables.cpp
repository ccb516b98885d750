#include "cypher/planner/variables.h"

#include "core/util/overloaded.h"

namespace cypher::planner {

using ast::Expr;

namespace {

void collect_optional(const std::optional<ast::Box<Expr>>& e, NameSet& names) {
  if (e) collect_variables(**e, names);
}

void collect_match(const ast::MatchClause& match, NameSet& names) {
  for (std::string& name : pattern_variable_names(match.pattern.parts)) names.insert(std::move(name));
  if (match.where_clause) collect_variables(*match.where_clause, names);
}

void collect_items(const ast::ProjectionItems& items, NameSet& names) {
  if (const auto* e = std::get_if<ast::ProjectionItems::Explicit>(&items.value))
    for (const ast::ProjectionItem& item : e->items) collect_variables(item.expr, names);
}

void collect_query(const ast::SingleQuery& query, NameSet& names) {
  for (const ast::QueryPart& part : query.parts) {
    for (const ast::Clause& clause : part.clauses) clause_variables(clause, names);
    collect_items(part.with.items, names);
    if (part.with.where_clause) collect_variables(*part.with.where_clause, names);
  }
  for (const ast::Clause& clause : query.final_part.clauses) clause_variables(clause, names);
  if (query.final_part.return_clause) collect_items(query.final_part.return_clause->items, names);
}

}  // namespace

void collect_variables(const Expr& e, NameSet& names) {
  auto walk = [&](const Expr& x) { collect_variables(x, names); };
  auto nothing = [](const auto&) {};
  std::visit(core::util::Overloaded{
                 [&](const Expr::Literal& x) { nothing(x); },
                 [&](const Expr::Parameter& x) { nothing(x); },
                 [&](const Expr::Variable& x) { names.insert(x.name); },
                 [&](const Expr::Property& x) { walk(*x.object); },
                 [&](const Expr::BinaryOp& x) {
                   walk(*x.left);
                   walk(*x.right);
                 },
                 [&](const Expr::In& x) {
                   walk(*x.element);
                   walk(*x.list);
                 },
                 [&](const Expr::StringOp& x) {
                   walk(*x.left);
                   walk(*x.right);
                 },
                 [&](const Expr::ListIndex& x) {
                   walk(*x.collection);
                   walk(*x.index);
                 },
                 [&](const Expr::UnaryOp& x) { walk(*x.operand); },
                 [&](const Expr::IsNull& x) { walk(*x.operand); },
                 [&](const Expr::IsNotNull& x) { walk(*x.operand); },
                 [&](const Expr::Comparison& x) {
                   walk(*x.first);
                   for (const auto& link : x.links) walk(link.operand);
                 },
                 [&](const Expr::FunctionCall& x) {
                   for (const Expr& arg : x.args) walk(arg);
                 },
                 [&](const Expr::ListLiteral& x) {
                   for (const Expr& item : x.items) walk(item);
                 },
                 [&](const Expr::MapLiteral& x) {
                   for (const auto& entry : x.entries) walk(entry.value);
                 },
                 [&](const Expr::Case& x) {
                   collect_optional(x.operand, names);
                   for (const auto& branch : x.whens) {
                     walk(branch.condition);
                     walk(branch.result);
                   }
                   collect_optional(x.else_expr, names);
                 },
                 [&](const Expr::ListSlice& x) {
                   walk(*x.collection);
                   collect_optional(x.from, names);
                   collect_optional(x.to, names);
                 },
                 [&](const Expr::ListComprehension& x) {
                   walk(*x.list_expr);
                   collect_optional(x.filter, names);
                   collect_optional(x.map_expr, names);
                   names.insert(x.variable);
                 },
                 [&](const Expr::QuantifierExpr& x) {
                   walk(*x.list_expr);
                   walk(*x.predicate);
                 },
                 [&](const Expr::Reduce& x) {
                   names.insert(x.accumulator);
                   names.insert(x.variable);
                   walk(*x.initial);
                   walk(*x.list_expr);
                   walk(*x.update_expr);
                 },
                 [&](const Expr::ExistentialSubquery& x) { collect_match(*x.body, names); },
                 [&](const Expr::PatternPredicate& x) { collect_match(*x.body, names); },
                 [&](const Expr::CountSubquery& x) { collect_match(*x.body, names); },
                 [&](const Expr::PatternComprehension& x) {
                   collect_match(*x.match_clause, names);
                   walk(*x.projection);
                 },
                 [&](const Expr::FullExistentialSubquery& x) { collect_query(*x.body, names); },
                 [&](const Expr::MapProjection& x) { walk(*x.expr); },
             },
             e.node);
}

std::vector<std::string> pattern_variable_names(const std::vector<ast::PatternPart>& parts) {
  std::vector<std::string> names;
  for (const ast::PatternPart& part : parts) {
    if (part.element.node.variable) names.push_back(*part.element.node.variable);
    for (const ast::PatternChain& hop : part.element.chain) {
      if (hop.rel.variable) names.push_back(*hop.rel.variable);
      if (hop.node.variable) names.push_back(*hop.node.variable);
    }
  }
  return names;
}

void clause_variables(const ast::Clause& clause, NameSet& names) {
  if (const auto* m = std::get_if<ast::Clause::Match>(&clause.value)) {
    collect_match(m->clause, names);
  } else if (const auto* o = std::get_if<ast::Clause::OptionalMatch>(&clause.value)) {
    collect_match(o->clause, names);
  } else if (const auto* u = std::get_if<ast::Clause::Unwind>(&clause.value)) {
    collect_variables(u->clause.expr, names);
  }
}

}  // namespace cypher::planner
