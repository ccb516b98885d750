#include "cypher/frame/frame_layout.h"

#include "core/util/assert.h"
#include "cypher/ast/walk.h"

namespace cypher::frame {

void FrameLayout::declare(std::string name, uint8_t kind) {
  if (index_.contains(name)) return;
  // Slot numbers are 32-bit in the index; a query cannot hold 2^32 names.
  VERIFY(names_.size() < UINT32_MAX);
  index_.emplace(name, static_cast<uint32_t>(names_.size()));
  names_.push_back(std::move(name));
  kinds_.push_back(kind);
}

std::optional<size_t> FrameLayout::slot_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void FrameLayout::add_expr_variables(const ast::Expr& expr) {
  using E = ast::Expr;
  // Pattern comprehensions, like subqueries and pattern predicates (which
  // have no expression children), run on rows of their own.
  if (expr.is<E::PatternComprehension>()) return;
  if (const auto* c = expr.get_if<E::ListComprehension>()) {
    declare(c->variable, kDeclaredSlotKind);
  } else if (const auto* q = expr.get_if<E::QuantifierExpr>()) {
    declare(q->variable, kDeclaredSlotKind);
  } else if (const auto* r = expr.get_if<E::Reduce>()) {
    declare(r->accumulator, kDeclaredSlotKind);
    declare(r->variable, kDeclaredSlotKind);
  }
  // Parsed trees are depth-bounded, so this walk may recurse.
  ast::for_each_child(expr, [this](const E& child) { add_expr_variables(child); });
}

FrameLayout FrameLayout::from_map(const ValueMap& map) {
  FrameLayout layout;
  for (const auto& entry : map) layout.declare(entry.first, kDeclaredSlotKind);
  return layout;
}

}  // namespace cypher::frame
