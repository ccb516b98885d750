/*
 * Checks one expression tree by recursion: check_expression dispatches on the form of the node,
 * and for most forms the children are checked before the node's own rule, which may thus rely on
 * them having passed. Forms that bind names read their list in the outer scope first, then bind
 * inside a Scope::Shadow and check the remaining parts there. Operand rules go by literal_type, so
 * an operand whose type can't be read off the text passes. The scope supplies the kinds of
 * variables, and whether it is strict decides if an unknown name is an error. A failure travels up
 * through TRY, which makes the first violation the one reported.
 */
#include "cypher/semantic/check_expression.h"

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/ast/walk.h"
#include "cypher/semantic/expression_facts.h"

namespace cypher::semantic {

using ast::Expr;

namespace {

// An absent part passes. The double dereference goes through the optional and then the Box.
QueryExpected<void> check_optional(const std::optional<ast::Box<Expr>>& e, Scope& scope) {
  if (e) return check_expression(**e, scope);
  return {};
}

// Shared by the plain variable rule and the pattern predicate rule, so both report an unbound name
// in the same words.
QueryExpected<void> not_defined(std::string_view name) {
  return fail(fmt::format("Variable `{}` not defined", name));
}

// Judges the object left of the dot by its form. Map literals, calls, parameters and nested
// properties fall through to the final return and pass, since what they yield is not decided here.
QueryExpected<void> check_property_target(const Expr& target, const Scope& scope) {
  constexpr std::string_view kNeedsEntity =
      "Type mismatch: property access requires a node, relationship, or map";
  if (const auto* v = target.get_if<Expr::Variable>()) {
    const auto kind = scope.lookup(v->name);
    // Plain Scalar passes, because such a variable may hold a map. An unbound name has no kind,
    // matches neither test and passes too; in a strict scope the check of the children has already
    // refused it.
    if (kind == VarKind::LiteralScalar) return fail(std::string(kNeedsEntity));
    if (kind == VarKind::Path) return fail("Type mismatch: property access on a path is not allowed");
    return {};
  }
  if (const auto* lit = target.get_if<Expr::Literal>()) {
    // Null is the one plain literal let through: null.x passes, while 1.5, 'a' or true as the
    // object is refused.
    if (!std::holds_alternative<ast::LiteralValue::Null>(lit->value.value))
      return fail(std::string(kNeedsEntity));
    return {};
  }
  if (target.is<Expr::ListLiteral>()) return fail(std::string(kNeedsEntity));
  return {};
}

// The quantifier rule: a literal list whose items all have one non-numeric
// type cannot feed arithmetic on the quantified variable.
QueryExpected<void> check_quantifier(const Expr::QuantifierExpr& q) {
  // Works on a list written out in place. A list from a variable or a call, or an empty one, gives
  // no item types to judge and passes.
  const auto* list = q.list_expr->get_if<Expr::ListLiteral>();
  if (list == nullptr || list->items.empty()) return {};
  std::optional<LiteralType> common;
  // Ends early at the first item that rules out a mismatch. A number, a null or a non-literal item
  // leaves through the first test, so type holds a value when it is dereferenced below. With ['a',
  // true] the second item differs from the common type and the list passes; with ['a', 'b'] the
  // loop finishes with common set to String.
  for (const Expr& item : list->items) {
    const auto type = literal_type(item);
    if (type != LiteralType::Map && type != LiteralType::List && type != LiteralType::Boolean &&
        type != LiteralType::String)
      return {};
    if (common && *common != *type) return {};
    common = type;
  }
  // common is set by now, as the list has items and none of them returned. For any(x IN ['a', 'b']
  // WHERE x + 1 = 2) the search finds x beside the +, and the message names STRING.
  if (!uses_in_arithmetic(*q.predicate, q.variable)) return {};
  return fail(fmt::format("Type mismatch: expected numeric operands but got {} and INTEGER",
                          literal_type_name(*common)));
}

// The rules of a call, once its arguments passed theirs.
QueryExpected<void> check_function(const Expr::FunctionCall& call, const Scope& scope) {
  // Names are compared exactly, against lower case spellings.
  const std::string& n = call.name;
  if (call.args.size() == 1) {
    const Expr& arg = call.args[0];
    if (const auto* v = arg.get_if<Expr::Variable>()) {
      // A name the scope doesn't know has no kind, so these argument rules are skipped for it.
      if (const auto kind = scope.lookup(v->name)) {
        if (n == "type" && kind == VarKind::Node)
          return fail("Type mismatch: expected Relationship but got Node");
        if (n == "size" && kind == VarKind::Path)
          return fail("Type mismatch: expected String or List but got Path");
        if (n == "labels" && kind == VarKind::Path) return fail("Type mismatch: expected Node but got Path");
        if (n == "length" && (kind == VarKind::Node || kind == VarKind::Relationship))
          return fail(
              fmt::format("Type mismatch: expected String, Path, or List but got {}", var_kind_name(*kind)));
      }
    }
    if (n == "size" && arg.is<Expr::PatternPredicate>())
      return fail("Type mismatch: expected String or List but got pattern predicate");
    // A null literal or any non-literal argument has no literal type and passes; properties(1) is
    // refused with INTEGER in the message.
    if (n == "properties") {
      const auto type = literal_type(arg);
      if (type && type != LiteralType::Map)
        return fail(fmt::format("Type mismatch: expected Node, Relationship, or Map but got {}",
                                literal_type_name(*type)));
    }
  }
  // Aggregates have to be handled before the known function test and return on their own: their
  // names are not in that table, so count would otherwise be reported as unknown.
  if (is_aggregate_name(n)) {
    for (const Expr& arg : call.args) {
      // The arguments are searched, not the call itself, which would match its own name.
      // sum(count(x)) is refused here, and sum(rand()) by the next test.
      if (contains_aggregate(arg))
        return fail("Can't use aggregate functions inside of aggregate functions.");
      if (is_non_deterministic(arg))
        return fail("Can't use non-constant expression with an aggregation function");
    }
    return {};
  }
  if (!is_known_function(n)) return fail(fmt::format("Unknown function: {}", n));
  return {};
}

// Named variables of a pattern predicate must already be bound, even while
// unknown variables are otherwise tolerated.
QueryExpected<void> check_pattern_predicate(const ast::MatchClause& body, const Scope& scope) {
  // An anonymous node or relationship has no name and passes. The test asks the scope directly and
  // ignores whether it is strict.
  auto need = [&](const std::optional<std::string>& name) -> QueryExpected<void> {
    if (name && !scope.contains(*name)) return not_defined(*name);
    return {};
  };
  // Goes from the start node along the hops, relationship before node, so the leftmost unbound
  // name is the one reported.
  for (const ast::PatternPart& part : body.pattern.parts) {
    TRY(need(part.element.node.variable));
    for (const ast::PatternChain& hop : part.element.chain) {
      TRY(need(hop.rel.variable));
      TRY(need(hop.node.variable));
    }
  }
  return {};
}

// The shadow must exist before the first name is entered, since it is what takes the pattern's
// names out of the scope again on each return, failures included.
QueryExpected<void> check_pattern_comprehension(const Expr::PatternComprehension& pc, Scope& scope) {
  Scope::Shadow shadow(scope);
  if (pc.variable) scope.set(*pc.variable, VarKind::Path);
  for (const ast::PatternPart& part : pc.match_clause->pattern.parts) {
    // A name that is already bound stays as it is, so a pattern may start from a variable of the
    // surrounding query.
    if (part.element.node.variable) scope.enter_if_absent(*part.element.node.variable, VarKind::Node);
    for (const ast::PatternChain& hop : part.element.chain) {
      if (hop.rel.variable) scope.enter_if_absent(*hop.rel.variable, VarKind::Relationship);
      if (hop.node.variable) scope.enter_if_absent(*hop.node.variable, VarKind::Node);
    }
  }
  // The WHERE and the projection come after the whole pattern is entered, because they may use
  // names from any of its hops.
  if (pc.match_clause->where_clause) TRY(check_expression(*pc.match_clause->where_clause, scope));
  return check_expression(*pc.projection, scope);
}

}  // namespace

// Compares what literal_type says of both sides. An unknown type equals none of the enumerators,
// so the tests for + need no separate check for it.
QueryExpected<void> check_numeric_operands(const Expr& left, const Expr& right, ast::BinaryOperator op) {
  const auto l = literal_type(left);
  const auto r = literal_type(right);
  if (op == ast::BinaryOperator::Add) {
    if (l == LiteralType::String && r == LiteralType::String) return {};
    // One list is enough for +, as in 2 + [1], which the numeric test below would refuse. With
    // other operators lists get no exception: [1] - [2] fails.
    if (l == LiteralType::List || r == LiteralType::List) return {};
  }
  // One unknown side is enough to pass: 'a' * x is accepted, while 'a' + 1 is refused with STRING
  // and INTEGER.
  if (!l || !r) return {};
  auto non_numeric = [](LiteralType t) { return t != LiteralType::Integer && t != LiteralType::Float; };
  if (non_numeric(*l) || non_numeric(*r))
    return fail(fmt::format("Type mismatch: expected numeric operands but got {} and {}",
                            literal_type_name(*l), literal_type_name(*r)));
  return {};
}

// Null and non-literal operands have no literal type and pass, so NOT null is accepted and NOT 1
// is refused.
QueryExpected<void> check_boolean_operand(const Expr& e) {
  const auto type = literal_type(e);
  if (!type) return {};
  switch (*type) {
    case LiteralType::Boolean:
      return {};
    case LiteralType::Integer:
      return fail("Type mismatch: expected Boolean but was Integer");
    case LiteralType::Float:
      return fail("Type mismatch: expected Boolean but was Float");
    case LiteralType::String:
      return fail("Type mismatch: expected Boolean but was String");
    case LiteralType::List:
      return fail("Type mismatch: expected Boolean but was List");
    case LiteralType::Map:
      return fail("Type mismatch: expected Boolean but was Map");
  }
  VERIFY_NOT_REACHED();
}

// The visitor has an entry for each form by type and no catch-all, so a form added to Expr needs a
// rule here before std::visit compiles.
QueryExpected<void> check_expression(const Expr& e, Scope& scope) {
  // The children first, in written order, then the node's own rule; the
  // nested forms that bind names of their own read their children in a
  // shadow of the scope instead.
  auto children = [&]() -> QueryExpected<void> {
    // The callback returns nothing and so can't stop the walk. The test on result skips the
    // remaining siblings after a failure and keeps a later success from overwriting the error.
    QueryExpected<void> result;
    ast::for_each_child(e, [&](const Expr& child) {
      if (result) result = check_expression(child, scope);
    });
    return result;
  };
  auto accept = [](const auto&) -> QueryExpected<void> { return {}; };
  auto after_children = [&](auto rule) -> QueryExpected<void> {
    TRY(children());
    return rule();
  };
  auto only_children = [&](const auto&) { return children(); };
  return std::visit(
      core::util::Overloaded{
          [&](const Expr::Literal& x) { return accept(x); },
          [&](const Expr::Parameter& x) { return accept(x); },
          // Subquery bodies are checked when they are planned.
          [&](const Expr::ExistentialSubquery& x) { return accept(x); },
          [&](const Expr::FullExistentialSubquery& x) { return accept(x); },
          [&](const Expr::CountSubquery& x) { return accept(x); },
          [&](const Expr::Variable& x) -> QueryExpected<void> {
            // While the scope is not strict, an unknown name passes here.
            if (scope.strict() && !scope.contains(x.name)) return not_defined(x.name);
            return {};
          },
          [&](const Expr::Property& x) {
            return after_children([&] { return check_property_target(*x.object, scope); });
          },
          [&](const Expr::BinaryOp& x) {
            return after_children([&]() -> QueryExpected<void> {
              // What is not arithmetic is AND, OR or XOR, whose operands must be able to be
              // boolean. The left goes first, so 1 AND 'a' reports Integer.
              if (is_arithmetic(x.op)) return check_numeric_operands(*x.left, *x.right, x.op);
              TRY(check_boolean_operand(*x.left));
              return check_boolean_operand(*x.right);
            });
          },
          [&](const Expr::OperatorChain& x) -> QueryExpected<void> {
            // In the order of the nested BinaryOps of the same run: each
            // operator's rule right after its right operand. Past the first
            // operator the left operand is a fold, never a literal, so only
            // an XOR's right operand has a rule left.
            TRY(check_expression(*x.first, scope));
            // In 'a' + 1 + y the first pair fails before y is looked at, even if y is undefined.
            // In 1 + 2 + 'a' the pair 1 and 2 passes and 'a' meets a sum of unknown type, so
            // nothing is refused.
            for (size_t i = 0; i < x.links.size(); ++i) {
              const Expr::ChainLink& link = x.links[i];
              TRY(check_expression(link.operand, scope));
              if (is_arithmetic(link.op)) {
                if (i == 0) TRY(check_numeric_operands(*x.first, link.operand, link.op));
                continue;
              }
              if (i == 0) TRY(check_boolean_operand(*x.first));
              TRY(check_boolean_operand(link.operand));
            }
            return {};
          },
          [&](const Expr::UnaryOp& x) {
            return after_children([&]() -> QueryExpected<void> {
              if (x.op == ast::UnaryOperator::Not) return check_boolean_operand(*x.operand);
              return {};
            });
          },
          [&](const Expr::FunctionCall& x) {
            return after_children([&] { return check_function(x, scope); });
          },
          [&](const Expr::In& x) {
            // Refuses a right side that is plainly no list, such as 5 or a map literal. Null,
            // variables and calls pass.
            return after_children([&]() -> QueryExpected<void> {
              const auto* lit = x.list->get_if<Expr::Literal>();
              if ((lit != nullptr && !std::holds_alternative<ast::LiteralValue::Null>(lit->value.value)) ||
                  x.list->is<Expr::MapLiteral>())
                return fail("IN requires a list on the right side");
              return {};
            });
          },
          [&](const Expr::Comparison& x) { return only_children(x); },
          [&](const Expr::ListLiteral& x) { return only_children(x); },
          [&](const Expr::MapLiteral& x) { return only_children(x); },
          [&](const Expr::Case& x) { return only_children(x); },
          [&](const Expr::IsNull& x) { return only_children(x); },
          [&](const Expr::IsNotNull& x) { return only_children(x); },
          [&](const Expr::StringOp& x) { return only_children(x); },
          [&](const Expr::ListIndex& x) { return only_children(x); },
          [&](const Expr::ListSlice& x) { return only_children(x); },
          [&](const Expr::MapProjection& x) { return only_children(x); },
          [&](const Expr::ListComprehension& x) -> QueryExpected<void> {
            // Checked before the variable is bound, so in [x IN x | x] the second x is the outer
            // one. An aggregate is allowed in this place, as in [x IN collect(n) | x].
            TRY(check_expression(*x.list_expr, scope));
            if (x.map_expr && contains_aggregate(**x.map_expr))
              return fail("Can't use aggregate functions inside of list comprehensions");
            Scope::Shadow shadow(scope);
            // Scalar rather than LiteralScalar lets x.name pass in the filter and the projection.
            scope.set(x.variable, VarKind::Scalar);
            TRY(check_optional(x.filter, scope));
            return check_optional(x.map_expr, scope);
          },
          [&](const Expr::QuantifierExpr& x) -> QueryExpected<void> {
            // The list rule runs before the predicate is checked, so its type mismatch is reported
            // ahead of an undefined name in the predicate.
            TRY(check_expression(*x.list_expr, scope));
            TRY(check_quantifier(x));
            Scope::Shadow shadow(scope);
            scope.set(x.variable, VarKind::Scalar);
            return check_expression(*x.predicate, scope);
          },
          [&](const Expr::PatternPredicate& x) { return check_pattern_predicate(*x.body, scope); },
          [&](const Expr::PatternComprehension& x) { return check_pattern_comprehension(x, scope); },
          [&](const Expr::Reduce& x) -> QueryExpected<void> {
            // The initial value and the list can't see the two names bound below; the update
            // expression sees both.
            TRY(check_expression(*x.initial, scope));
            TRY(check_expression(*x.list_expr, scope));
            Scope::Shadow shadow(scope);
            scope.set(x.accumulator, VarKind::Scalar);
            scope.set(x.variable, VarKind::Scalar);
            return check_expression(*x.update_expr, scope);
          },
      },
      e.node);
}

}  // namespace cypher::semantic
