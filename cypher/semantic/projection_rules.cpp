/*
 * Walks expression trees to name result columns, collect grouping keys and references, render
 * aggregate calls for messages, and reject projections or paging clauses that break the rules.
 * check_grouping ties several walks together: grouping_keys turns the non-aggregating items into a
 * set of texts, grouping_refs turns an aggregating item into texts of the same shape, and each
 * reference has to be in the set. Both sides build the "v.key" text through variable_key, so plain
 * string comparison is enough. The functions keep no state between calls and leave the tree
 * unchanged.
 */
#include "cypher/semantic/projection_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "cypher/number_text.h"
#include "cypher/semantic/expression_facts.h"

namespace cypher::semantic {

using ast::Expr;

namespace {

// The returned view points at a string literal, so it stays valid after the call. These words go
// into the texts of aggregate_text: n.v + 1 prints as (n.vAdd1).
std::string_view operator_name(ast::BinaryOperator op) {
  switch (op) {
    case ast::BinaryOperator::Add:
      return "Add";
    case ast::BinaryOperator::Sub:
      return "Sub";
    case ast::BinaryOperator::Mul:
      return "Mul";
    case ast::BinaryOperator::Div:
      return "Div";
    case ast::BinaryOperator::Mod:
      return "Mod";
    case ast::BinaryOperator::Pow:
      return "Pow";
    case ast::BinaryOperator::And:
      return "And";
    case ast::BinaryOperator::Or:
      return "Or";
    case ast::BinaryOperator::Xor:
      return "Xor";
  }
  // The switch has no default, so a value without a case of its own ends here.
  VERIFY_NOT_REACHED();
}

std::string_view operator_name(ast::UnaryOperator op) {
  switch (op) {
    case ast::UnaryOperator::Not:
      return "Not";
    case ast::UnaryOperator::Neg:
      return "Neg";
  }
  VERIFY_NOT_REACHED();
}

// "v.key" for a property of a variable.
std::optional<std::string> variable_key(const Expr& e) {
  const auto* p = e.get_if<Expr::Property>();
  if (p == nullptr) return std::nullopt;
  const auto* v = p->object->get_if<Expr::Variable>();
  if (v == nullptr) return std::nullopt;
  return v->name + "." + p->key;
}

// Operands are visited left to right and duplicates are kept, so n.a + n.a yields "n.a" twice. A
// form without a branch here, such as a list literal, adds nothing.
void collect_refs(const Expr& e, std::vector<std::string>& out) {
  if (const auto* v = e.get_if<Expr::Variable>()) {
    out.push_back(v->name);
  } else if (const auto* p = e.get_if<Expr::Property>()) {
    // A property read straight from a variable is one reference, "n.age", and does not add "n" as
    // well; grouping by n therefore does not cover n.age. For a.b.c the object is itself a
    // Property, so the recursion yields "a.b".
    if (auto key = variable_key(e))
      out.push_back(std::move(*key));
    else
      collect_refs(*p->object, out);
  } else if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    collect_refs(*b->left, out);
    collect_refs(*b->right, out);
  } else if (const auto* chain = e.get_if<Expr::OperatorChain>()) {
    collect_refs(*chain->first, out);
    for (const auto& link : chain->links) collect_refs(link.operand, out);
  } else if (const auto* i = e.get_if<Expr::ListIndex>()) {
    collect_refs(*i->collection, out);
    collect_refs(*i->index, out);
  } else if (const auto* u = e.get_if<Expr::UnaryOp>()) {
    collect_refs(*u->operand, out);
  } else if (const auto* c = e.get_if<Expr::Comparison>()) {
    collect_refs(*c->first, out);
    for (const auto& link : c->links) collect_refs(link.operand, out);
  } else if (const auto* s = e.get_if<Expr::ListSlice>()) {
    collect_refs(*s->collection, out);
    // Either bound of a slice may be absent, so each is tested before it is dereferenced.
    if (s->from) collect_refs(**s->from, out);
    if (s->to) collect_refs(**s->to, out);
  } else if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    // Arguments of an aggregate are consumed per group and need no key: sum(n.x) * 2 yields no
    // reference, while size(n.tags) yields "n.tags".
    if (!is_aggregate_name(f->name))
      for (const Expr& arg : f->args) collect_refs(arg, out);
  }
}

// The collected pointers refer to nodes inside the tree of e, so they are valid only while that
// tree lives unmoved.
void collect_aggregates(const Expr& e, std::vector<const Expr*>& out) {
  if (const auto* p = e.get_if<Expr::Property>()) {
    collect_aggregates(*p->object, out);
  } else if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    collect_aggregates(*b->left, out);
    collect_aggregates(*b->right, out);
  } else if (const auto* chain = e.get_if<Expr::OperatorChain>()) {
    collect_aggregates(*chain->first, out);
    for (const auto& link : chain->links) collect_aggregates(link.operand, out);
  } else if (const auto* i = e.get_if<Expr::ListIndex>()) {
    collect_aggregates(*i->collection, out);
    collect_aggregates(*i->index, out);
  } else if (const auto* u = e.get_if<Expr::UnaryOp>()) {
    collect_aggregates(*u->operand, out);
  } else if (const auto* s = e.get_if<Expr::ListSlice>()) {
    collect_aggregates(*s->collection, out);
    if (s->from) collect_aggregates(**s->from, out);
    if (s->to) collect_aggregates(**s->to, out);
  } else if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    // The walk stops at the outermost aggregate; the arguments of an ordinary call are searched
    // further.
    if (is_aggregate_name(f->name))
      out.push_back(&e);
    else
      for (const Expr& arg : f->args) collect_aggregates(arg, out);
  }
}

// Stops at the first variable found. A property counts through its object and a call through its
// arguments, so toInteger(n.x) is true, while a literal or a parameter is false.
bool mentions_variable(const Expr& e) {
  if (e.is<Expr::Variable>()) return true;
  if (const auto* p = e.get_if<Expr::Property>()) return mentions_variable(*p->object);
  if (const auto* b = e.get_if<Expr::BinaryOp>())
    return mentions_variable(*b->left) || mentions_variable(*b->right);
  if (const auto* chain = e.get_if<Expr::OperatorChain>())
    return mentions_variable(*chain->first) ||
           std::any_of(chain->links.begin(), chain->links.end(),
                       [](const auto& link) { return mentions_variable(link.operand); });
  if (const auto* u = e.get_if<Expr::UnaryOp>()) return mentions_variable(*u->operand);
  if (const auto* f = e.get_if<Expr::FunctionCall>())
    return std::any_of(f->args.begin(), f->args.end(), [](const Expr& a) { return mentions_variable(a); });
  return false;
}

}  // namespace

// Recurses through property targets and appends the key on the way back: head(x).name becomes
// "head(...)" and then "head(...).name".
std::string column_name(const Expr& e) {
  if (const auto* v = e.get_if<Expr::Variable>()) return v->name;
  if (const auto* p = e.get_if<Expr::Property>()) return column_name(*p->object) + "." + p->key;
  // Arguments are reduced to a mark, so calls of one function with different arguments share a
  // name. count(*) carries no argument in the tree and gives "count()".
  if (const auto* f = e.get_if<Expr::FunctionCall>()) return f->name + (f->args.empty() ? "()" : "(...)");
  return "expr";
}

// An aliased item adds its own text as well as the alias: n.age AS n gives both "n.age" and "n".
NameSet grouping_keys(const std::vector<ast::ProjectionItem>& items) {
  NameSet keys;
  for (const ast::ProjectionItem& item : items) {
    // An aggregating item gives no key, not even its alias.
    if (contains_aggregate(item.expr)) continue;
    // Another form, such as n.x + 1, has no text of its own here and adds at most its alias; an
    // aggregating item that uses n.x is then still refused.
    if (const auto* v = item.expr.get_if<Expr::Variable>())
      keys.insert(v->name);
    else if (auto key = variable_key(item.expr))
      keys.insert(std::move(*key));
    if (item.alias) keys.insert(*item.alias);
  }
  return keys;
}

std::vector<std::string> grouping_refs(const Expr& e) {
  std::vector<std::string> out;
  collect_refs(e, out);
  return out;
}

// Null is excluded at any depth, so [1, null] is not constant. An empty list is, because all_of
// holds for no items.
bool is_constant_literal(const Expr& e) {
  if (const auto* lit = e.get_if<Expr::Literal>())
    return !std::holds_alternative<ast::LiteralValue::Null>(lit->value.value);
  // Negation is followed recursively, so -2 is constant; NOT true is not, whatever its operand.
  if (const auto* u = e.get_if<Expr::UnaryOp>())
    return u->op == ast::UnaryOperator::Neg && is_constant_literal(*u->operand);
  if (const auto* l = e.get_if<Expr::ListLiteral>())
    return std::all_of(l->items.begin(), l->items.end(),
                       [](const Expr& item) { return is_constant_literal(item); });
  return false;
}

// Meant for reading, not for comparing calls: 1 and 1.0 both print as "1", and DISTINCT is not
// shown.
std::string aggregate_text(const Expr& e) {
  using V = ast::LiteralValue;
  if (const auto* lit = e.get_if<Expr::Literal>()) {
    // std::visit needs the same result type from each lambda, so the two that return character
    // literals name std::string explicitly.
    return std::visit(core::util::Overloaded{
                          [](const V::Null&) -> std::string { return "null"; },
                          [](const V::Bool& b) -> std::string { return b.value ? "true" : "false"; },
                          [](const V::Integer& i) { return format_integer(i.value); },
                          [](const V::Float& f) { return format_float(f.value); },
                          [](const V::String& s) { return "'" + s.value + "'"; },
                      },
                      lit->value.value);
  }
  if (const auto* v = e.get_if<Expr::Variable>()) return v->name;
  if (const auto* p = e.get_if<Expr::Property>()) return aggregate_text(*p->object) + "." + p->key;
  if (const auto* b = e.get_if<Expr::BinaryOp>())
    return fmt::format("({}{}{})", aggregate_text(*b->left), operator_name(b->op), aggregate_text(*b->right));
  if (const auto* chain = e.get_if<Expr::OperatorChain>()) {
    // The text of the nested BinaryOps of the same run: ((a+b)-c).
    std::string out(chain->links.size(), '(');
    out += aggregate_text(*chain->first);
    // One parenthesis per link was opened up front, and each link closes one after its operand: a
    // + b - c has two links and gives ((aAddb)Subc).
    for (const auto& link : chain->links) {
      out += operator_name(link.op);
      out += aggregate_text(link.operand);
      out += ')';
    }
    return out;
  }
  if (const auto* u = e.get_if<Expr::UnaryOp>())
    return fmt::format("{}{}", operator_name(u->op), aggregate_text(*u->operand));
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    std::string out = f->name + "(";
    for (size_t i = 0; i < f->args.size(); ++i) {
      if (i > 0) out += ',';
      out += aggregate_text(f->args[i]);
    }
    return out + ")";
  }
  // Forms without a rendering above, such as a list literal, fall back to the debug text of the
  // tree.
  return e.fmt_debug();
}

std::vector<const Expr*> aggregate_calls(const Expr& e) {
  std::vector<const Expr*> out;
  collect_aggregates(e, out);
  return out;
}

// Without an aggregate in any item there are no groups, and the projection passes at once. For
// RETURN n, count(*) + n.age the keys are {n} and the reference is "n.age", so the check fails.
QueryExpected<void> check_grouping(const std::vector<ast::ProjectionItem>& items) {
  if (std::none_of(items.begin(), items.end(),
                   [](const auto& item) { return contains_aggregate(item.expr); }))
    return {};
  // Keys come from the whole list before any item is checked, so a key may stand after the item
  // that needs it.
  const NameSet keys = grouping_keys(items);
  for (const ast::ProjectionItem& item : items) {
    if (!contains_aggregate(item.expr)) continue;
    for (const std::string& ref : grouping_refs(item.expr))
      if (!keys.contains(ref))
        return fail(
            "Ambiguous aggregation expression: contains both aggregation and non-aggregated variables");
  }
  return {};
}

// Judges the form of the expression without evaluating it; the first test that matches decides the
// message.
QueryExpected<void> check_skip_limit(const Expr& e, std::string_view clause_name) {
  const auto* neg = e.get_if<Expr::UnaryOp>();
  // operand stays null unless e is the negation of a literal, so the tests below need no further
  // look at the operator.
  const auto* operand =
      neg != nullptr && neg->op == ast::UnaryOperator::Neg ? neg->operand->get_if<Expr::Literal>() : nullptr;
  const auto* lit = e.get_if<Expr::Literal>();
  if (operand != nullptr && std::holds_alternative<ast::LiteralValue::Integer>(operand->value.value))
    return fail(fmt::format("{} must be a non-negative integer", clause_name));
  if (lit != nullptr && std::holds_alternative<ast::LiteralValue::Float>(lit->value.value))
    return fail(fmt::format("{} must be an integer, got FLOAT", clause_name));
  // The value must be the same for the whole query, so n.x is refused even if it would hold an
  // integer. 1 + 2 names no variable and passes.
  if (mentions_variable(e))
    return fail(fmt::format("{} must be a non-negative integer constant", clause_name));
  return {};
}

}  // namespace cypher::semantic
