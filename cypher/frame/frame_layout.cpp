#include "cypher/frame/frame_layout.h"

#include "core/util/assert.h"
#include "core/util/overloaded.h"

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
  // Parsed trees are depth-bounded, so this walk may recurse.
  auto walk = [this](const ast::Expr& e) { add_expr_variables(e); };
  auto walk_optional = [&walk](const std::optional<ast::Box<ast::Expr>>& e) {
    if (e) walk(**e);
  };
  auto declare_local = [this](const std::string& name) { declare(name, kDeclaredSlotKind); };
  using E = ast::Expr;
  std::visit(core::util::Overloaded{
                 [&](const E::ListComprehension& c) {
                   declare_local(c.variable);
                   walk(*c.list_expr);
                   walk_optional(c.filter);
                   walk_optional(c.map_expr);
                 },
                 [&](const E::QuantifierExpr& q) {
                   declare_local(q.variable);
                   walk(*q.list_expr);
                   walk(*q.predicate);
                 },
                 [&](const E::Reduce& r) {
                   declare_local(r.accumulator);
                   declare_local(r.variable);
                   walk(*r.initial);
                   walk(*r.list_expr);
                   walk(*r.update_expr);
                 },
                 [&](const E::Property& p) { walk(*p.object); },
                 [&](const E::BinaryOp& b) {
                   walk(*b.left);
                   walk(*b.right);
                 },
                 [&](const E::UnaryOp& u) { walk(*u.operand); },
                 [&](const E::Comparison& c) {
                   walk(*c.first);
                   for (const auto& link : c.links) walk(link.operand);
                 },
                 [&](const E::FunctionCall& f) {
                   for (const auto& arg : f.args) walk(arg);
                 },
                 [&](const E::ListLiteral& l) {
                   for (const auto& item : l.items) walk(item);
                 },
                 [&](const E::MapLiteral& m) {
                   for (const auto& entry : m.entries) walk(entry.value);
                 },
                 [&](const E::Case& c) {
                   walk_optional(c.operand);
                   for (const auto& branch : c.whens) {
                     walk(branch.condition);
                     walk(branch.result);
                   }
                   walk_optional(c.else_expr);
                 },
                 [&](const E::In& in) {
                   walk(*in.element);
                   walk(*in.list);
                 },
                 [&](const E::IsNull& n) { walk(*n.operand); },
                 [&](const E::IsNotNull& n) { walk(*n.operand); },
                 [&](const E::StringOp& s) {
                   walk(*s.left);
                   walk(*s.right);
                 },
                 [&](const E::ListIndex& i) {
                   walk(*i.collection);
                   walk(*i.index);
                 },
                 [&](const E::ListSlice& s) {
                   walk(*s.collection);
                   walk_optional(s.from);
                   walk_optional(s.to);
                 },
                 [&](const E::MapProjection& m) { walk(*m.expr); },
                 [](const E::Literal&) {},
                 [](const E::Variable&) {},
                 [](const E::Parameter&) {},
                 [](const E::ExistentialSubquery&) {},
                 [](const E::FullExistentialSubquery&) {},
                 [](const E::PatternPredicate&) {},
                 [](const E::CountSubquery&) {},
                 [](const E::PatternComprehension&) {},
             },
             expr.node);
}

FrameLayout FrameLayout::from_map(const ValueMap& map) {
  FrameLayout layout;
  for (const auto& entry : map) layout.declare(entry.first, kDeclaredSlotKind);
  return layout;
}

}  // namespace cypher::frame
