/*
 * Rewrites expressions so that a pattern subquery starting from a null name gives its empty answer
 * instead of running. The walk edits a copy in place, widening the nullable set inside
 * comprehension, quantifier and reduce scopes and narrowing it where a pattern has already
 * matched; a subquery is then wrapped in a CASE that tests its starts. Over a run of clauses,
 * guard each clause with the set as it stood before it, then call bind_clause_names to bring the
 * set up to date for the next.
 */
#include "cypher/planner/null_starts.h"

#include <string>
#include <vector>

#include "core/util/overloaded.h"
#include "cypher/ast/walk.h"
#include "cypher/planner/variables.h"

namespace cypher::planner {

using ast::Box;
using ast::Expr;

namespace {

void guard(Expr& e, const NameSet& nullable);

// The local variables count as nullable because a list element or an accumulator can be null. The
// outer set is copied, so the addition ends with the scope.
NameSet with_names(const NameSet& names, std::initializer_list<const std::string*> added) {
  NameSet out = names;
  for (const std::string* name : added) out.insert(*name);
  return out;
}

// `nullable` without the names the pattern binds: inside the subquery they
// hold what the pattern matched, never null.
NameSet without_names(const NameSet& nullable, const std::vector<std::string>& bound) {
  NameSet out;
  for (const std::string& name : nullable)
    if (std::find(bound.begin(), bound.end(), name) == bound.end()) out.insert(name);
  return out;
}

// Property maps take the full set: they are read while the pattern is still matching, so an outer
// name in them may yet be null.
void guard_pattern(ast::Pattern& pattern, const NameSet& nullable) {
  auto properties = [&](std::optional<Expr>& map) {
    if (map) guard(*map, nullable);
  };
  for (ast::PatternPart& part : pattern.parts) {
    properties(part.element.node.properties);
    for (ast::PatternChain& hop : part.element.chain) {
      properties(hop.rel.properties);
      properties(hop.node.properties);
    }
  }
}

// The names of `names` that `nullable` holds, in order, each once.
std::vector<std::string> nullable_starts(const std::vector<std::string>& names, const NameSet& nullable) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (nullable.contains(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

// The subquery's own expressions, guarded; answers the outer names it
// starts from that may be null.
std::vector<std::string> guard_match_body(ast::MatchClause& body, const NameSet& nullable,
                                          Expr* projection = nullptr) {
  // The names serve twice: they are taken out of the set for WHERE and projection, which see
  // matched values, and returned as starts where the outer set holds them. With nullable {a, x}
  // and the pattern (a)-->(b), WHERE is guarded with {x} and the answer is [a].
  const std::vector<std::string> names = pattern_variable_names(body.pattern.parts);
  guard_pattern(body.pattern, nullable);
  const NameSet inner = without_names(nullable, names);
  if (body.where_clause) guard(*body.where_clause, inner);
  if (projection != nullptr) guard(*projection, inner);
  return nullable_starts(names, nullable);
}

std::vector<std::string> leading_match_names(const ast::SingleQuery& query, const NameSet& nullable) {
  const std::vector<ast::Clause>& clauses =
      query.parts.empty() ? query.final_part.clauses : query.parts.front().clauses;
  std::vector<std::string> names;
  for (const ast::Clause& clause : clauses) {
    const auto* match = std::get_if<ast::Clause::Match>(&clause.value);
    // Only the unbroken run of MATCH clauses at the front counts. An OPTIONAL MATCH or another
    // clause kind ends it, since from there on a null start need not leave the query without rows.
    if (match == nullptr) break;
    for (std::string& name : pattern_variable_names(match->clause.pattern.parts))
      names.push_back(std::move(name));
  }
  return nullable_starts(names, nullable);
}

Expr literal_false() { return Expr::Literal{ast::LiteralValue{ast::LiteralValue::Bool{false}}}; }

// CASE WHEN a IS NULL OR b IS NULL ... THEN answer ELSE e END.
void wrap(Expr& e, const std::vector<std::string>& starts, Expr answer) {
  if (starts.empty()) return;
  std::optional<Expr> test;
  for (const std::string& name : starts) {
    Expr is_null = Expr::IsNull{Box<Expr>(Expr::Variable{name})};
    test = test ? Expr(Expr::BinaryOp{Box<Expr>(std::move(*test)), ast::BinaryOperator::Or,
                                      Box<Expr>(std::move(is_null))})
                : std::move(is_null);
  }
  std::vector<Expr::CaseBranch> whens;
  whens.push_back(Expr::CaseBranch{std::move(*test), std::move(answer)});
  // `e` is moved into the ELSE branch first and only then overwritten, so the subquery survives
  // inside its own guard.
  e = Expr::Case{std::nullopt, std::move(whens), Box<Expr>(std::move(e))};
}

// Rewrites `e` in place. At a subquery the body is guarded while the arguments of wrap are
// evaluated, thus before wrap moves `e` and the pointer into it goes stale.
void guard(Expr& e, const NameSet& nullable) {
  if (auto* c = e.get_if<Expr::ListComprehension>()) {
    guard(*c->list_expr, nullable);
    // The list is evaluated outside the variable's scope and so took the outer set; the filter and
    // the map run per element and see the variable.
    const NameSet inner = with_names(nullable, {&c->variable});
    if (c->filter) guard(**c->filter, inner);
    if (c->map_expr) guard(**c->map_expr, inner);
  } else if (auto* q = e.get_if<Expr::QuantifierExpr>()) {
    guard(*q->list_expr, nullable);
    guard(*q->predicate, with_names(nullable, {&q->variable}));
  } else if (auto* r = e.get_if<Expr::Reduce>()) {
    guard(*r->initial, nullable);
    guard(*r->list_expr, nullable);
    guard(*r->update_expr, with_names(nullable, {&r->accumulator, &r->variable}));
  } else if (auto* s = e.get_if<Expr::ExistentialSubquery>()) {
    wrap(e, guard_match_body(*s->body, nullable), literal_false());
  } else if (auto* p = e.get_if<Expr::PatternPredicate>()) {
    wrap(e, guard_match_body(*p->body, nullable), literal_false());
  } else if (auto* n = e.get_if<Expr::CountSubquery>()) {
    wrap(e, guard_match_body(*n->body, nullable),
         Expr::Literal{ast::LiteralValue{ast::LiteralValue::Integer{0}}});
  } else if (auto* pc = e.get_if<Expr::PatternComprehension>()) {
    // The projection is evaluated on matched rows, so it is guarded with the narrowed set along
    // with WHERE.
    wrap(e, guard_match_body(*pc->match_clause, nullable, &*pc->projection), Expr::ListLiteral{});
  } else if (auto* f = e.get_if<Expr::FullExistentialSubquery>()) {
    wrap(e, leading_match_names(*f->body, nullable), literal_false());
  } else {
    ast::for_each_child(e, [&](Expr& child) { guard(child, nullable); });
  }
}

void guard_set_items(std::vector<ast::SetItem>& items, const NameSet& nullable) {
  for (ast::SetItem& item : items)
    std::visit(core::util::Overloaded{
                   [&](ast::SetItem::Label&) {},
                   [&](auto& x) { guard(x.value, nullable); },
               },
               item.value);
}

}  // namespace

Expr guard_null_starts(const Expr& e, const NameSet& nullable) {
  Expr out = e;
  guard(out, nullable);
  return out;
}

ast::Clause guard_null_starts(const ast::Clause& clause, const NameSet& nullable) {
  using C = ast::Clause;
  ast::Clause out = clause;
  std::visit(core::util::Overloaded{
                 [&](C::Match& x) {
                   guard_pattern(x.clause.pattern, nullable);
                   if (x.clause.where_clause)
                     guard(*x.clause.where_clause,
                           without_names(nullable, pattern_variable_names(x.clause.pattern.parts)));
                 },
                 [&](C::OptionalMatch& x) {
                   // Inside its WHERE the pattern's names are matched, not null.
                   guard_pattern(x.clause.pattern, nullable);
                   if (x.clause.where_clause)
                     guard(*x.clause.where_clause,
                           without_names(nullable, pattern_variable_names(x.clause.pattern.parts)));
                 },
                 [&](C::Create& x) { guard_pattern(x.clause.pattern, nullable); },
                 [&](C::Merge& x) {
                   guard_pattern(x.clause.pattern, nullable);
                   // The ON CREATE and ON MATCH items run once the pattern is matched or created,
                   // when its names hold entities.
                   const NameSet after =
                       without_names(nullable, pattern_variable_names(x.clause.pattern.parts));
                   if (x.clause.on_create) guard_set_items(x.clause.on_create->items, after);
                   if (x.clause.on_match) guard_set_items(x.clause.on_match->items, after);
                 },
                 [&](C::Delete& x) {
                   for (Expr& e : x.clause.exprs) guard(e, nullable);
                 },
                 [&](C::Set& x) { guard_set_items(x.clause.items, nullable); },
                 [&](C::Remove&) {},
                 [&](C::Unwind& x) { guard(x.clause.expr, nullable); },
                 [&](C::LoadCsv& x) { guard(x.clause.url, nullable); },
                 [&](C::Call& x) {
                   if (x.clause.args)
                     for (Expr& e : *x.clause.args) guard(e, nullable);
                 },
             },
             out.value);
  return out;
}

// Names leave `nullable` when the clause makes them entities and enter it when the clause may bind
// them to null; a clause kind with no handler leaves it alone.
void bind_clause_names(const ast::Clause& clause, const NameSet& bound_before, NameSet& nullable) {
  using C = ast::Clause;
  auto entities = [&](const ast::Pattern& pattern) {
    std::vector<std::string> names = pattern_variable_names(pattern.parts);
    for (const ast::PatternPart& part : pattern.parts)
      if (part.variable) names.push_back(*part.variable);
    nullable = without_names(nullable, names);
  };
  std::visit(
      core::util::Overloaded{
          [&](const C::Match& x) { entities(x.clause.pattern); },
          [&](const C::OptionalMatch& x) {
            // An OPTIONAL MATCH that finds nothing sets its path and new names to null but cannot
            // change a name bound before, which keeps its standing in the set. With bound_before
            // {a} and OPTIONAL MATCH p = (a)-[r]->(b), the names p, r and b are added and a is
            // not.
            for (const ast::PatternPart& part : x.clause.pattern.parts)
              if (part.variable) nullable.insert(*part.variable);
            for (std::string& name : pattern_variable_names(x.clause.pattern.parts))
              if (!bound_before.contains(name)) nullable.insert(std::move(name));
          },
          [&](const C::Create& x) { entities(x.clause.pattern); },
          [&](const C::Merge& x) { entities(x.clause.pattern); },
          [&](const C::Unwind& x) { nullable.insert(x.clause.alias); },
          [&](const C::LoadCsv& x) { nullable.insert(x.clause.row_alias); },
          [&](const C::Call& x) {
            if (!x.clause.yield_items) return;
            // A yielded column is known afterwards by its alias if it has one, so that name is the
            // one recorded.
            if (const auto* items = std::get_if<ast::YieldItems::Explicit>(&x.clause.yield_items->value))
              for (const ast::YieldItem& item : items->items) nullable.insert(item.alias.value_or(item.name));
          },
          [](const auto&) {},
      },
      clause.value);
}

}  // namespace cypher::planner
