/*
 * Answers questions about an expression from its text alone, without a scope: whether a name is a
 * known function or aggregate, what a subtree contains, how a variable is used and which type a
 * literal has. The searches recurse through the forms they list and answer false for the others
 * without looking inside, so false means nothing was found in the forms searched. literal_type
 * likewise gives no value when the form doesn't settle the type, which the checks in
 * check_expression take as a pass. Nothing here keeps state or reports errors; the callers turn
 * the answers into messages.
 */
#include "cypher/semantic/expression_facts.h"

#include <algorithm>
#include <array>

#include "core/util/assert.h"
#include "core/util/overloaded.h"

namespace cypher::semantic {

using ast::Expr;

namespace {

// Kept apart from the table below, with no name in both: check_function asks for aggregates first
// and applies other rules to them. A new aggregate belongs here alone.
constexpr std::string_view kAggregateNames[] = {
    "sum", "avg", "min", "max", "count", "stdev", "stdevp", "collect", "percentilecont", "percentiledisc"};

// The functions a call may name besides the aggregates. The search is linear, so the order of the
// entries carries no meaning. A dotted name is one entry matched as a whole: date.truncate is not
// found by way of date.
constexpr std::string_view kKnownFunctions[] = {"e",
                                                "id",
                                                "pi",
                                                "abs",
                                                "log",
                                                "exp",
                                                "type",
                                                "keys",
                                                "trim",
                                                "left",
                                                "ceil",
                                                "sign",
                                                "rand",
                                                "sqrt",
                                                "size",
                                                "head",
                                                "tail",
                                                "last",
                                                "rels",
                                                "date",
                                                "time",
                                                "toint",
                                                "btrim",
                                                "ltrim",
                                                "rtrim",
                                                "right",
                                                "split",
                                                "floor",
                                                "round",
                                                "log10",
                                                "range",
                                                "nodes",
                                                "labels",
                                                "length",
                                                "exists",
                                                "tofloat",
                                                "toupper",
                                                "tolower",
                                                "replace",
                                                "reverse",
                                                "endnode",
                                                "tostring",
                                                "coalesce",
                                                "typename",
                                                "datetime",
                                                "duration",
                                                "tointeger",
                                                "toboolean",
                                                "substring",
                                                "startnode",
                                                "valuetype",
                                                "localtime",
                                                "timestamp",
                                                "properties",
                                                "touppercase",
                                                "tolowercase",
                                                "__has_label",
                                                "relationships",
                                                "localdatetime",
                                                "date.truncate",
                                                "time.truncate",
                                                "date.realtime",
                                                "time.realtime",
                                                "date.statement",
                                                "time.statement",
                                                "duration.indays",
                                                "duration.between",
                                                "date.transaction",
                                                "time.transaction",
                                                "datetime.truncate",
                                                "duration.inmonths",
                                                "datetime.realtime",
                                                "localtime.truncate",
                                                "duration.inseconds",
                                                "datetime.fromepoch",
                                                "localtime.realtime",
                                                "datetime.statement",
                                                "localtime.statement",
                                                "datetime.transaction",
                                                "localtime.transaction",
                                                "localdatetime.truncate",
                                                "localdatetime.realtime",
                                                "localdatetime.statement",
                                                "datetime.fromepochmillis",
                                                "localdatetime.transaction"};
// Guards against a lost comma, which would join two neighbouring literals into one: "e" "id"
// becomes "eid" and the count drops to 84. Adding or removing a name means changing this number
// too.
static_assert(std::size(kKnownFunctions) == 85);

// False for a call without arguments; stops at the first argument that matches.
template <typename Pred>
bool any_arg(const Expr::FunctionCall& call, Pred pred) {
  return std::any_of(call.args.begin(), call.args.end(), pred);
}

// A chain keeps its first operand apart from the links, which hold an operator and its right
// operand. Both places must be searched, or the leftmost operand would be missed.
template <typename Pred>
bool any_operand(const Expr::OperatorChain& chain, Pred pred) {
  return pred(*chain.first) ||
         std::any_of(chain.links.begin(), chain.links.end(), [&](const auto& l) { return pred(l.operand); });
}

}  // namespace

// An exact match, so COUNT in capitals is not found; names have to arrive in lower case.
bool is_aggregate_name(std::string_view name) {
  return std::find(std::begin(kAggregateNames), std::end(kAggregateNames), name) != std::end(kAggregateNames);
}

// Answers false for aggregates, so a caller that accepts both has to ask is_aggregate_name as
// well.
bool is_known_function(std::string_view name) {
  return std::find(std::begin(kKnownFunctions), std::end(kKnownFunctions), name) != std::end(kKnownFunctions);
}

// Looks through properties, operators, comparisons and call arguments. For abs(sum(x)) + 1 it goes
// to the left operand, finds that abs is no aggregate, then searches its argument and stops at
// sum.
bool contains_aggregate(const Expr& e) {
  if (const auto* p = e.get_if<Expr::Property>()) return contains_aggregate(*p->object);
  if (const auto* b = e.get_if<Expr::BinaryOp>())
    return contains_aggregate(*b->left) || contains_aggregate(*b->right);
  if (const auto* c = e.get_if<Expr::OperatorChain>())
    return any_operand(*c, [](const Expr& x) { return contains_aggregate(x); });
  if (const auto* u = e.get_if<Expr::UnaryOp>()) return contains_aggregate(*u->operand);
  if (const auto* c = e.get_if<Expr::Comparison>()) {
    // As in an operator chain, the first operand stands outside the links: a < b < c has a as
    // first and b and c in the links.
    if (contains_aggregate(*c->first)) return true;
    return std::any_of(c->links.begin(), c->links.end(),
                       [](const auto& l) { return contains_aggregate(l.operand); });
  }
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    // The call itself counts, not just what is inside it. A caller looking for aggregates nested
    // in an aggregate must therefore pass the arguments one by one.
    if (is_aggregate_name(f->name)) return true;
    return any_arg(*f, [](const Expr& a) { return contains_aggregate(a); });
  }
  return false;
}

// Reaches further than contains_aggregate: list items and the operands of IS NULL and IS NOT NULL
// are searched as well. A pattern predicate is the one form that counts as a hit; a pattern
// comprehension does not.
bool contains_pattern_expression(const Expr& e) {
  auto walk = [](const Expr& x) { return contains_pattern_expression(x); };
  if (e.is<Expr::PatternPredicate>()) return true;
  if (const auto* p = e.get_if<Expr::Property>()) return walk(*p->object);
  if (const auto* b = e.get_if<Expr::BinaryOp>()) return walk(*b->left) || walk(*b->right);
  if (const auto* c = e.get_if<Expr::OperatorChain>()) return any_operand(*c, walk);
  if (const auto* u = e.get_if<Expr::UnaryOp>()) return walk(*u->operand);
  if (const auto* c = e.get_if<Expr::Comparison>())
    return walk(*c->first) ||
           std::any_of(c->links.begin(), c->links.end(), [&](const auto& l) { return walk(l.operand); });
  if (const auto* f = e.get_if<Expr::FunctionCall>()) return any_arg(*f, walk);
  // An empty list has nothing to search and gives false.
  if (const auto* l = e.get_if<Expr::ListLiteral>())
    return std::any_of(l->items.begin(), l->items.end(), walk);
  if (const auto* n = e.get_if<Expr::IsNull>()) return walk(*n->operand);
  if (const auto* n = e.get_if<Expr::IsNotNull>()) return walk(*n->operand);
  return false;
}

// Decided by function name: a call to rand or timestamp is a hit wherever the listed forms lead to
// it. The name is tested before the arguments, which matters for rand(), as it has none to search.
// In sum(rand() + 1) the argument is an addition whose left operand gives the hit.
bool is_non_deterministic(const Expr& e) {
  auto walk = [](const Expr& x) { return is_non_deterministic(x); };
  if (const auto* p = e.get_if<Expr::Property>()) return walk(*p->object);
  if (const auto* b = e.get_if<Expr::BinaryOp>()) return walk(*b->left) || walk(*b->right);
  if (const auto* c = e.get_if<Expr::OperatorChain>()) return any_operand(*c, walk);
  if (const auto* u = e.get_if<Expr::UnaryOp>()) return walk(*u->operand);
  if (const auto* f = e.get_if<Expr::FunctionCall>())
    return f->name == "rand" || f->name == "timestamp" || any_arg(*f, walk);
  return false;
}

// Splits the binary operators in two groups, and callers rely on false meaning a logical operator
// whose operands must be boolean. There is no default case, so a new operator has to be put in one
// of the groups or it ends in the assertion below.
bool is_arithmetic(ast::BinaryOperator op) {
  switch (op) {
    case ast::BinaryOperator::Add:
    case ast::BinaryOperator::Sub:
    case ast::BinaryOperator::Mul:
    case ast::BinaryOperator::Div:
    case ast::BinaryOperator::Mod:
    case ast::BinaryOperator::Pow:
      return true;
    case ast::BinaryOperator::And:
    case ast::BinaryOperator::Or:
    case ast::BinaryOperator::Xor:
      return false;
  }
  VERIFY_NOT_REACHED();
}

// True when the variable itself stands directly beside an arithmetic operator, at any depth the
// search reaches. x + 1 counts, but abs(x) + 1 does not, because the operand there is a call.
// Names are compared as text, which is enough because none of the forms entered binds a name of
// its own, so a match can't be an inner variable that hides this one.
bool uses_in_arithmetic(const Expr& predicate, std::string_view name) {
  auto walk = [&](const Expr& x) { return uses_in_arithmetic(x, name); };
  // Matches the bare variable; a property such as x.age is a different form and doesn't count.
  auto is_var = [&](const Expr& x) {
    const auto* v = x.get_if<Expr::Variable>();
    return v != nullptr && v->name == name;
  };
  if (const auto* b = predicate.get_if<Expr::BinaryOp>()) {
    // Tests the two direct operands first, then goes down. In 1 + (x * 2) the outer addition has
    // no direct x, and the walk into the right operand finds it beside the *.
    if (is_arithmetic(b->op) && (is_var(*b->left) || is_var(*b->right))) return true;
    return walk(*b->left) || walk(*b->right);
  }
  // Taking the front link requires a chain to have at least one; an empty chain would be undefined
  // behaviour here.
  if (const auto* c = predicate.get_if<Expr::OperatorChain>()) {
    // As the nested BinaryOps: the first operand is the left of the first
    // operator only.
    if (is_arithmetic(c->links.front().op) && is_var(*c->first)) return true;
    // Pairs an operand with the operator before it. In a + x + b the first operand is not x, but
    // the first link holds + and x, which is a hit.
    for (const Expr::ChainLink& link : c->links)
      if (is_arithmetic(link.op) && is_var(link.operand)) return true;
    // Covers operands that are expressions themselves, such as the last one in a + b + (x * 2).
    return any_operand(*c, walk);
  }
  // The unary operator is no arithmetic use by itself: -x walks to the bare variable and gives
  // false, while -(x + 1) gives true.
  if (const auto* u = predicate.get_if<Expr::UnaryOp>()) return walk(*u->operand);
  if (const auto* c = predicate.get_if<Expr::Comparison>())
    return walk(*c->first) ||
           std::any_of(c->links.begin(), c->links.end(), [&](const auto& l) { return walk(l.operand); });
  return false;
}

// The type as far as the form alone shows it. Lists and maps are forms of their own, not kinds of
// Literal, so they are tested first; a list is List even when empty or filled with variables.
// Variables, calls and operators give no value, even when their operands are literals: 1 + 2 has
// no literal type.
std::optional<LiteralType> literal_type(const Expr& e) {
  if (e.is<Expr::ListLiteral>()) return LiteralType::List;
  if (e.is<Expr::MapLiteral>()) return LiteralType::Map;
  const auto* lit = e.get_if<Expr::Literal>();
  if (lit == nullptr) return std::nullopt;
  using V = ast::LiteralValue;
  // Null is a literal without a type. Giving no value for it is what lets null through the numeric
  // and boolean operand checks.
  return std::visit(core::util::Overloaded{
                        [](const V::Null&) -> std::optional<LiteralType> { return std::nullopt; },
                        [](const V::Bool&) -> std::optional<LiteralType> { return LiteralType::Boolean; },
                        [](const V::Integer&) -> std::optional<LiteralType> { return LiteralType::Integer; },
                        [](const V::Float&) -> std::optional<LiteralType> { return LiteralType::Float; },
                        [](const V::String&) -> std::optional<LiteralType> { return LiteralType::String; },
                    },
                    lit->value.value);
}

// The upper case names used in error messages. check_boolean_operand spells the types in its own
// way and doesn't go through here. The views point at string literals, so they stay valid for the
// whole run.
std::string_view literal_type_name(LiteralType type) {
  switch (type) {
    case LiteralType::Boolean:
      return "BOOLEAN";
    case LiteralType::Integer:
      return "INTEGER";
    case LiteralType::Float:
      return "FLOAT";
    case LiteralType::String:
      return "STRING";
    case LiteralType::List:
      return "LIST";
    case LiteralType::Map:
      return "MAP";
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::semantic
