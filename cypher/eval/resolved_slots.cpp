/*
 * Walks the expression once and records a slot for each variable name the layout knows, keyed by
 * the name's address.
 */
#include "cypher/eval/resolved_slots.h"

#include "cypher/ast/walk.h"
#include "cypher/eval/eval_expr.h"

namespace cypher::eval {

ResolvedSlots::ResolvedSlots(const ast::Expr& expr, const frame::FrameLayout& layout) {
  add(expr, layout, 0);
}

void ResolvedSlots::add(const ast::Expr& expr, const frame::FrameLayout& layout, size_t depth) {
  using E = ast::Expr;
  // A tree too deep to evaluate fails in the evaluator; its reads past
  // here go to the layout.
  if (depth >= kMaxEvalDepth || expr.is<E::PatternComprehension>()) return;
  if (const auto* v = expr.get_if<E::Variable>()) {
    resolve(v->name, layout);
  } else if (const auto* c = expr.get_if<E::ListComprehension>()) {
    resolve(c->variable, layout);
  } else if (const auto* q = expr.get_if<E::QuantifierExpr>()) {
    resolve(q->variable, layout);
  } else if (const auto* r = expr.get_if<E::Reduce>()) {
    resolve(r->accumulator, layout);
    resolve(r->variable, layout);
  }
  // Children are visited for binding nodes too, since their bodies read variables of their own.
  ast::for_each_child(expr, [&](const E& child) { add(child, layout, depth + 1); });
}

void ResolvedSlots::resolve(const std::string& name, const frame::FrameLayout& layout) {
  if (slots_.size() == kMaxResolved) return;
  // Entries are per occurrence, not per name: x + x holds two name strings and takes two of the
  // kMaxResolved places.
  if (const std::optional<size_t> slot = layout.slot_of(name)) slots_.emplace_back(&name, *slot);
}

}  // namespace cypher::eval
