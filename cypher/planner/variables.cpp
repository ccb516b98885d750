/*
 * Gathers variable names through mutually recursive walks: an expression that holds a pattern or a
 * whole query hands it to the pattern and query helpers, and these return to the expression walk
 * for property maps, WHERE conditions and projected items. Names are added to the caller's set,
 * which is not cleared first, so several calls can build up one result. No scope is tracked, so a
 * name local to an inner query ends up beside the outer ones.
 */
#include "cypher/planner/variables.h"

#include "cypher/ast/walk.h"

namespace cypher::planner {

using ast::Expr;

namespace {

void collect_properties(const std::optional<Expr>& properties, NameSet& names) {
  if (properties) collect_variables(*properties, names);
}

// The pattern's names and every name its property maps read: a map value
// may name a variable of the enclosing row, which the pattern needs bound
// as much as one its WHERE names.
void collect_match(const ast::MatchClause& match, NameSet& names) {
  // The returned vector is a temporary that the loop keeps alive, so its strings can be moved into
  // the set.
  for (std::string& name : pattern_variable_names(match.pattern.parts)) names.insert(std::move(name));
  for (const ast::PatternPart& part : match.pattern.parts) {
    collect_properties(part.element.node.properties, names);
    for (const ast::PatternChain& hop : part.element.chain) {
      collect_properties(hop.rel.properties, names);
      collect_properties(hop.node.properties, names);
    }
  }
  if (match.where_clause) collect_variables(*match.where_clause, names);
}

// Only the expression of an item is read; a projection that is not an explicit list adds nothing.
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

// The branches add the names that an expression stores as plain strings, or that sit inside a
// pattern or query body it owns.
void collect_variables(const Expr& e, NameSet& names) {
  if (const auto* v = e.get_if<Expr::Variable>()) {
    names.insert(v->name);
  } else if (const auto* c = e.get_if<Expr::ListComprehension>()) {
    names.insert(c->variable);
  } else if (const auto* r = e.get_if<Expr::Reduce>()) {
    names.insert(r->accumulator);
    names.insert(r->variable);
  } else if (const auto* s = e.get_if<Expr::ExistentialSubquery>()) {
    collect_match(*s->body, names);
  } else if (const auto* p = e.get_if<Expr::PatternPredicate>()) {
    collect_match(*p->body, names);
  } else if (const auto* n = e.get_if<Expr::CountSubquery>()) {
    collect_match(*n->body, names);
  } else if (const auto* pc = e.get_if<Expr::PatternComprehension>()) {
    collect_match(*pc->match_clause, names);
  } else if (const auto* f = e.get_if<Expr::FullExistentialSubquery>()) {
    collect_query(*f->body, names);
  }
  // Runs for every kind of expression, also after a branch above has matched: for reduce(t = 0, x
  // IN xs | t + x) the branch adds t and x, and the walk over the children finds xs. The recursion
  // goes as deep as the expression nests.
  ast::for_each_child(e, [&](const Expr& child) { collect_variables(child, names); });
}

// Repeated names stay repeated: (a)-[r]->()-->(a) gives a, r, a.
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
