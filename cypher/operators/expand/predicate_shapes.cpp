/*
 * Recognises filter expressions that compare one variable's property with strings, by walking the
 * expression tree from the outside in. The list and equality matchers share variable_property for
 * the left side and string_item for each value, and one unfit part rejects the whole expression,
 * so a result is never a partial list. Names in a result are views into the expression, which must
 * outlive it, while the values are copies.
 */
#include "cypher/operators/expand/predicate_shapes.h"

#include "cypher/eval/bytecode/split_disjuncts.h"
#include "cypher/eval/query_state.h"

namespace cypher::operators::expand {

std::optional<std::string> string_item(const ast::Expr& item) {
  if (const auto* literal = item.get_if<ast::Expr::Literal>()) {
    if (const auto* s = std::get_if<ast::LiteralValue::String>(&literal->value.value)) return s->value;
    return std::nullopt;
  }
  if (const auto* parameter = item.get_if<ast::Expr::Parameter>()) {
    std::optional<CypherValue> value = eval::get_param(parameter->name);
    if (value && value->kind() == CypherValue::Kind::String) return std::string(value->as_string());
  }
  return std::nullopt;
}

// Only a property read directly off a variable fits: a.b gives {a, b}, while a.b.c is rejected
// because its object is itself a property.
std::optional<std::pair<std::string_view, std::string_view>> variable_property(const ast::Expr& expr) {
  const auto* property = expr.get_if<ast::Expr::Property>();
  if (property == nullptr) return std::nullopt;
  const auto* variable = property->object->get_if<ast::Expr::Variable>();
  if (variable == nullptr) return std::nullopt;
  return std::pair<std::string_view, std::string_view>{variable->name, property->key};
}

std::optional<PropertyValueList> match_in_list(const ast::Expr& expression) {
  const auto* in = expression.get_if<ast::Expr::In>();
  if (in == nullptr) return std::nullopt;
  const auto target = variable_property(*in->element);
  const auto* list = in->list->get_if<ast::Expr::ListLiteral>();
  if (!target || list == nullptr) return std::nullopt;
  // An empty list still matches, with no values, which differs from the empty optional that means
  // the shape was not recognised.
  PropertyValueList out{target->first, target->second, {}};
  for (const ast::Expr& item : list->items) {
    std::optional<std::string> s = string_item(item);
    if (!s) return std::nullopt;
    out.values.push_back(std::move(*s));
  }
  return out;
}

// The result is the list under the NOT, with nothing in it to mark the negation; the caller has to
// invert the test.
std::optional<PropertyValueList> match_not_in_list(const ast::Expr& expression) {
  const auto* unary = expression.get_if<ast::Expr::UnaryOp>();
  if (unary == nullptr || unary->op != ast::UnaryOperator::Not) return std::nullopt;
  return match_in_list(*unary->operand);
}

std::optional<PropertyValueList> match_or_equalities(const ast::Expr& expression) {
  const std::vector<const ast::Expr*> disjuncts = eval::bytecode::split_disjuncts(expression);
  if (disjuncts.size() < 2) return std::nullopt;
  std::optional<PropertyValueList> out;
  for (const ast::Expr* disjunct : disjuncts) {
    const auto* comparison = disjunct->get_if<ast::Expr::Comparison>();
    // A chained comparison such as v.k = 'a' = 'b' has two links and is rejected.
    if (comparison == nullptr || comparison->links.size() != 1 ||
        comparison->links[0].op != ast::ComparisonOperator::Eq)
      return std::nullopt;
    // The property must stand on the left: 'a' = v.k is not recognised.
    const auto target = variable_property(*comparison->first);
    if (!target) return std::nullopt;
    std::optional<std::string> s = string_item(comparison->links[0].operand);
    if (!s) return std::nullopt;
    // The first disjunct fixes the variable and key, and the others must repeat both. So v.k = 'a'
    // OR v.k = 'b' gives values [a, b], while v.k = 'a' OR v.j = 'b' gives none.
    if (!out)
      out = PropertyValueList{target->first, target->second, {}};
    else if (out->variable != target->first || out->key != target->second)
      return std::nullopt;
    out->values.push_back(std::move(*s));
  }
  return out;
}

}  // namespace cypher::operators::expand
