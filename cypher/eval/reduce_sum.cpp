/*
 * Matches the update expression against the summing shapes, then adds the items in one pass
 * without evaluating the expression per item. An empty result hands the whole reduce back to the
 * caller, and since nothing outside the locals is changed, that can happen even partway through
 * the list.
 */
#include "cypher/eval/reduce_sum.h"

#include "core/util/checked.h"

namespace cypher::eval {

namespace {

using ast::Expr;
using Kind = CypherValue::Kind;

bool is_variable(const Expr& e, std::string_view name) {
  const auto* v = e.get_if<Expr::Variable>();
  return v != nullptr && v->name == name;
}

// The term added per item: the item itself, or coalesce(item, d).
struct Term {
  // Empty for the bare item, where a Null item decides the sum; set to the literal for the
  // coalesce form.
  std::optional<int64_t> null_default;
};

std::optional<Term> recognise_term(const Expr& term, std::string_view variable) {
  if (is_variable(term, variable)) return Term{};
  const auto* call = term.get_if<Expr::FunctionCall>();
  if (call == nullptr || call->name != "coalesce" || call->args.size() != 2) return std::nullopt;
  if (!is_variable(call->args[0], variable)) return std::nullopt;
  const auto* lit = call->args[1].get_if<Expr::Literal>();
  const auto* d = lit ? std::get_if<ast::LiteralValue::Integer>(&lit->value.value) : nullptr;
  if (d == nullptr) return std::nullopt;
  return Term{d->value};
}

}  // namespace

std::optional<CypherValue> reduce_sum_fast(std::string_view accumulator, const CypherValue& initial,
                                           std::string_view variable, const Expr& update,
                                           std::span<const CypherValue> items) {
  // One name for both binds a single slot, which the general loop reads
  // differently.
  if (accumulator == variable) return std::nullopt;
  const auto* add = update.get_if<Expr::BinaryOp>();
  if (add == nullptr || add->op != ast::BinaryOperator::Add) return std::nullopt;
  const Expr* term_expr = nullptr;
  // The left side is tried first. For s + s the term is then s itself, which recognise_term
  // refuses because it is not the item variable.
  if (is_variable(*add->left, accumulator))
    term_expr = &*add->right;
  else if (is_variable(*add->right, accumulator))
    term_expr = &*add->left;
  else
    return std::nullopt;
  const std::optional<Term> term = recognise_term(*term_expr, variable);
  if (!term || initial.kind() != Kind::Integer) return std::nullopt;

  int64_t isum = initial.as_int();
  double fsum = 0;
  bool floats = false;
  for (const CypherValue& item : items) {
    switch (item.kind()) {
      case Kind::Integer:
        // Once a float has been seen, isum is stale and only fsum counts.
        if (floats)
          fsum += static_cast<double>(item.as_int());
        else
          isum = core::util::wrapping_add(isum, item.as_int());
        break;
      case Kind::Float:
        // The running integer sum is carried over once, at the first float. From 1 with items 2,
        // 0.5, 3: isum reaches 3, fsum becomes 3.0, then 3.5, then 6.5.
        if (!floats) {
          floats = true;
          fsum = static_cast<double>(isum);
        }
        fsum += item.as_float();
        break;
      case Kind::Null:
        // Without a default one Null settles the answer, so later items are not looked at.
        if (!term->null_default) return CypherValue();
        if (floats)
          fsum += static_cast<double>(*term->null_default);
        else
          isum = core::util::wrapping_add(isum, *term->null_default);
        break;
      default:
        // The partial sum is dropped; the caller starts again from the initial value.
        return std::nullopt;
    }
  }
  return floats ? CypherValue(fsum) : CypherValue(isum);
}

}  // namespace cypher::eval
