/*
 * Rewrites expressions against the items of a projection, in both directions: aliases back to the
 * expressions they name, and projected expressions to the column that holds them. Both run the
 * same recursive copy and differ only in the callback that decides whether a subexpression is
 * replaced. The copy carries a stack of names bound by enclosing comprehensions, quantifiers and
 * reduce, which the callbacks consult so that a local variable is not mistaken for an outer one. A
 * separate walk reports whether an expression contains an aggregate call. The input expression is
 * left untouched.
 */
#include "cypher/planner/projection_rewrite.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/util/function_ref.h"
#include "core/util/overloaded.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/name_set.h"
#include "cypher/parser/parser.h"
#include "cypher/planner/variables.h"
#include "cypher/semantic/expression_facts.h"

namespace cypher::planner {

using ast::Box;
using ast::Expr;

namespace {

// The variables bound by comprehensions, quantifiers and reduce around the
// part of the expression being rewritten.
using Shadowed = std::vector<std::string>;

using Replacement = core::util::FunctionRef<std::optional<Expr>(const Expr&, const Shadowed&)>;

// A copy of `e` in which every subexpression for which `replace` answers is
// replaced by its answer (and not entered); the rest is rebuilt around
// rewritten children.
Expr rewrite(const Expr& e, Shadowed& shadowed, Replacement replace) {
  // The callback sees a node before its children do, so the largest match wins: with both n and
  // n.age projected, n.age is replaced as a whole. The answer is returned as it stands; rewriting
  // it again could replace names inside the replacement.
  if (std::optional<Expr> replaced = replace(e, shadowed)) return std::move(*replaced);
  auto sub = [&](const Expr& x) { return rewrite(x, shadowed, replace); };
  auto boxed = [&](const Box<Expr>& x) { return Box<Expr>(sub(*x)); };
  auto optional = [&](const std::optional<Box<Expr>>& x) -> std::optional<Box<Expr>> {
    if (!x) return std::nullopt;
    return boxed(*x);
  };
  auto all = [&](const std::vector<Expr>& xs) {
    std::vector<Expr> out;
    out.reserve(xs.size());
    for (const Expr& x : xs) out.push_back(sub(x));
    return out;
  };
  // Rewrites `f()` with `names` bound.
  auto scoped = [&](std::initializer_list<const std::string*> names, auto f) {
    // Names are pushed for the duration of f() and removed by count, not by value. If an inner
    // variable reuses an outer name, the name is on the stack twice, and dropping the inner entry
    // leaves the outer binding in force.
    for (const std::string* name : names) shadowed.push_back(*name);
    auto result = f();
    shadowed.resize(shadowed.size() - names.size());
    return result;
  };
  using E = Expr;
  // Copies the whole node `e` rather than its argument, which is there only so that the handlers
  // below read alike. The node was already offered to `replace` above, so these kinds can still be
  // replaced as a whole, but nothing inside them is.
  auto copy = [&](const auto&) -> Expr { return e; };
  // There is no catch-all handler, so adding an expression kind without deciding here how it is
  // rebuilt fails to compile. A new kind that binds a variable also needs scoped() around the
  // parts that see it.
  return std::visit(
      core::util::Overloaded{
          [&](const E::Literal& x) { return copy(x); },
          [&](const E::Variable& x) { return copy(x); },
          [&](const E::Parameter& x) { return copy(x); },
          [&](const E::Property& x) -> Expr {
            return E::Property{boxed(x.object), x.key};
          },
          [&](const E::BinaryOp& x) -> Expr {
            return E::BinaryOp{boxed(x.left), x.op, boxed(x.right)};
          },
          [&](const E::UnaryOp& x) -> Expr {
            return E::UnaryOp{x.op, boxed(x.operand)};
          },
          [&](const E::OperatorChain& x) -> Expr {
            // The nested form holds each leading part of the run, (a + b),
            // ((a + b) - c), ..., as a subexpression that a replacement may
            // match (a projected `a + b` inside a sort key `a + b + ...`):
            // the leading parts that the parser builds nested are tried,
            // the longest first.
            std::optional<Expr> head;
            size_t rest = 0;  // the links after the replaced head
            // Prefixes longer than this cap are not tried. The complete chain has already been
            // offered to `replace` in its own form at the top of the function.
            const size_t tried = std::min(x.links.size(), parser::kNestedRunLinks);
            // For a + b - c the links are (+ b) and (- c): n = 2 builds (a + b) - c, and n = 1
            // builds a + b. If only a + b is projected, as s, the head becomes s, `rest` is 1, and
            // the result is the chain s with the link (- c). The loop stops before n = 0 because
            // the bare first operand is rewritten on its own further down.
            for (size_t n = tried; n >= 1 && !head; --n) {
              // The prefix is built from the original operands, not rewritten ones, since the
              // callback compares it with expressions as they were projected. It is built afresh
              // on each round because joining moves the previous prefix into the new node.
              Expr prefix = *x.first;
              for (size_t i = 0; i < n; ++i)
                prefix =
                    E::BinaryOp{Box<Expr>(std::move(prefix)), x.links[i].op, Box<Expr>(x.links[i].operand)};
              if (std::optional<Expr> replaced = replace(prefix, shadowed)) {
                head = std::move(*replaced);
                rest = n;
              }
            }
            std::vector<E::ChainLink> links;
            links.reserve(x.links.size() - rest);
            // Starts after the operands that the replaced head already covers; including them
            // again would apply their operators twice. With no replacement `rest` is 0 and every
            // link is rewritten.
            for (size_t i = rest; i < x.links.size(); ++i)
              links.push_back({x.links[i].op, sub(x.links[i].operand)});
            // The head covered the entire run, so it is the result by itself. Wrapping it would
            // leave an OperatorChain without links.
            if (head && links.empty()) return std::move(*head);
            return E::OperatorChain{head ? Box<Expr>(std::move(*head)) : boxed(x.first), std::move(links)};
          },
          [&](const E::Comparison& x) -> Expr {
            std::vector<E::ComparisonLink> links;
            for (const E::ComparisonLink& link : x.links) links.push_back({link.op, sub(link.operand)});
            return E::Comparison{boxed(x.first), std::move(links)};
          },
          [&](const E::FunctionCall& x) -> Expr {
            return E::FunctionCall{x.name, x.distinct, all(x.args)};
          },
          [&](const E::ListLiteral& x) -> Expr { return E::ListLiteral{all(x.items)}; },
          [&](const E::MapLiteral& x) -> Expr {
            std::vector<E::MapEntry> entries;
            for (const E::MapEntry& entry : x.entries) entries.push_back({entry.key, sub(entry.value)});
            return E::MapLiteral{std::move(entries)};
          },
          [&](const E::Case& x) -> Expr {
            std::vector<E::CaseBranch> whens;
            for (const E::CaseBranch& branch : x.whens)
              whens.push_back({sub(branch.condition), sub(branch.result)});
            return E::Case{optional(x.operand), std::move(whens), optional(x.else_expr)};
          },
          [&](const E::In& x) -> Expr {
            return E::In{boxed(x.element), boxed(x.list)};
          },
          [&](const E::IsNull& x) -> Expr { return E::IsNull{boxed(x.operand)}; },
          [&](const E::IsNotNull& x) -> Expr { return E::IsNotNull{boxed(x.operand)}; },
          [&](const E::StringOp& x) -> Expr {
            return E::StringOp{boxed(x.left), x.op, boxed(x.right)};
          },
          [&](const E::ListIndex& x) -> Expr {
            return E::ListIndex{boxed(x.collection), boxed(x.index)};
          },
          [&](const E::ListSlice& x) -> Expr {
            return E::ListSlice{boxed(x.collection), optional(x.from), optional(x.to)};
          },
          [&](const E::ListComprehension& x) -> Expr {
            // The list is rewritten outside the scope because it is evaluated before the variable
            // is bound. In [x IN x.items WHERE x.ok | x.id], the x of x.items is the outer
            // variable and may be replaced, while those in the filter and the map are local and
            // must stay.
            auto list = boxed(x.list_expr);
            auto filter = scoped({&x.variable}, [&] { return optional(x.filter); });
            auto map = scoped({&x.variable}, [&] { return optional(x.map_expr); });
            return E::ListComprehension{x.variable, std::move(list), std::move(filter), std::move(map)};
          },
          [&](const E::QuantifierExpr& x) -> Expr {
            auto list = boxed(x.list_expr);
            auto predicate = scoped({&x.variable}, [&] { return boxed(x.predicate); });
            return E::QuantifierExpr{x.kind, x.variable, std::move(list), std::move(predicate)};
          },
          [&](const E::Reduce& x) -> Expr {
            // The initial value and the list cannot see the accumulator or the element variable,
            // so only the update expression is rewritten with both names bound.
            auto initial = boxed(x.initial);
            auto list = boxed(x.list_expr);
            auto update = scoped({&x.accumulator, &x.variable}, [&] { return boxed(x.update_expr); });
            return E::Reduce{x.accumulator, std::move(initial), x.variable, std::move(list),
                             std::move(update)};
          },
          [&](const E::MapProjection& x) -> Expr {
            return E::MapProjection{boxed(x.expr), x.properties};
          },
          [&](const E::ExistentialSubquery& x) { return copy(x); },
          [&](const E::FullExistentialSubquery& x) { return copy(x); },
          [&](const E::PatternPredicate& x) { return copy(x); },
          [&](const E::CountSubquery& x) { return copy(x); },
          [&](const E::PatternComprehension& x) { return copy(x); },
      },
      e.node);
}

bool is_shadowed(const std::string& name, const Shadowed& shadowed) {
  return std::find(shadowed.begin(), shadowed.end(), name) != shadowed.end();
}

bool mentions_any(const Expr& e, const Shadowed& shadowed) {
  // Outside any binding scope nothing can be shadowed, which spares collecting the variables of
  // the expression.
  if (shadowed.empty()) return false;
  NameSet mentioned;
  collect_variables(e, mentioned);
  return std::any_of(shadowed.begin(), shadowed.end(),
                     [&](const std::string& n) { return mentioned.contains(n); });
}

}  // namespace

// Answers true at the first aggregate call found, including one nested in the arguments of another
// function. For 1 + count(n) the BinaryOp handler tries the literal, gets false, then reaches the
// call on the right. Subqueries, pattern predicates and pattern comprehensions are not entered and
// answer false. As in the rewrite, each expression kind needs its own handler to compile.
bool contains_aggregate(const Expr& e) {
  using E = Expr;
  auto any = [](const std::vector<Expr>& xs) {
    return std::any_of(xs.begin(), xs.end(), contains_aggregate);
  };
  // An absent part contains no aggregate, so a missing ELSE or slice bound counts as false.
  auto optional = [](const std::optional<Box<Expr>>& x) { return x && contains_aggregate(**x); };
  auto no = [](const auto&) { return false; };
  return std::visit(
      core::util::Overloaded{
          [&](const E::FunctionCall& x) { return semantic::is_aggregate_name(x.name) || any(x.args); },
          [&](const E::Property& x) { return contains_aggregate(*x.object); },
          [&](const E::BinaryOp& x) { return contains_aggregate(*x.left) || contains_aggregate(*x.right); },
          [&](const E::In& x) { return contains_aggregate(*x.element) || contains_aggregate(*x.list); },
          [&](const E::StringOp& x) { return contains_aggregate(*x.left) || contains_aggregate(*x.right); },
          [&](const E::ListIndex& x) {
            return contains_aggregate(*x.collection) || contains_aggregate(*x.index);
          },
          [&](const E::UnaryOp& x) { return contains_aggregate(*x.operand); },
          [&](const E::IsNull& x) { return contains_aggregate(*x.operand); },
          [&](const E::IsNotNull& x) { return contains_aggregate(*x.operand); },
          [&](const E::Comparison& x) {
            return contains_aggregate(*x.first) ||
                   std::any_of(x.links.begin(), x.links.end(),
                               [](const E::ComparisonLink& l) { return contains_aggregate(l.operand); });
          },
          [&](const E::OperatorChain& x) {
            return contains_aggregate(*x.first) ||
                   std::any_of(x.links.begin(), x.links.end(),
                               [](const E::ChainLink& l) { return contains_aggregate(l.operand); });
          },
          [&](const E::ListLiteral& x) { return any(x.items); },
          [&](const E::MapLiteral& x) {
            return std::any_of(x.entries.begin(), x.entries.end(),
                               [](const E::MapEntry& entry) { return contains_aggregate(entry.value); });
          },
          [&](const E::Case& x) {
            return optional(x.operand) ||
                   std::any_of(x.whens.begin(), x.whens.end(),
                               [](const E::CaseBranch& b) {
                                 return contains_aggregate(b.condition) || contains_aggregate(b.result);
                               }) ||
                   optional(x.else_expr);
          },
          [&](const E::ListSlice& x) {
            return contains_aggregate(*x.collection) || optional(x.from) || optional(x.to);
          },
          [&](const E::ListComprehension& x) {
            return contains_aggregate(*x.list_expr) || optional(x.filter) || optional(x.map_expr);
          },
          [&](const E::QuantifierExpr& x) {
            return contains_aggregate(*x.list_expr) || contains_aggregate(*x.predicate);
          },
          [&](const E::Literal& x) { return no(x); },
          [&](const E::Variable& x) { return no(x); },
          [&](const E::Parameter& x) { return no(x); },
          [&](const E::ExistentialSubquery& x) { return no(x); },
          [&](const E::FullExistentialSubquery& x) { return no(x); },
          [&](const E::PatternPredicate& x) { return no(x); },
          [&](const E::CountSubquery& x) { return no(x); },
          [&](const E::PatternComprehension& x) { return no(x); },
          [&](const E::Reduce& x) { return no(x); },
          [&](const E::MapProjection& x) { return no(x); },
      },
      e.node);
}

// All aliases are substituted at once, since a replacement is not rewritten again. With a.x AS b
// and b.y AS a, the expression a + b becomes b.y + a.x, and the new b and a are not expanded
// further.
Expr inline_projection_aliases(const Expr& e, const std::vector<ast::ProjectionItem>& items) {
  Shadowed shadowed;
  auto replace = [&](const Expr& x, const Shadowed& s) -> std::optional<Expr> {
    const auto* v = x.get_if<Expr::Variable>();
    // Only variables can name an alias, and one bound by an enclosing comprehension, quantifier or
    // reduce means the local value, so it is kept.
    if (v == nullptr || is_shadowed(v->name, s)) return std::nullopt;
    // The first item with a matching alias wins. Items without an alias are skipped, so a variable
    // projected under its own name stays as it is.
    for (const ast::ProjectionItem& item : items)
      if (item.alias && *item.alias == v->name) return item.expr;
    return std::nullopt;
  };
  return rewrite(e, shadowed, replace);
}

// Turns n.age + 1 into age + 1 when n.age AS age is projected. Matching is by structural equality
// of whole subexpressions, so an equivalent expression written differently, such as 1 + n.age for
// a projected n.age + 1, is not recognised as that item, though its parts are still tried.
Expr replace_projected_expressions(const Expr& e, const std::vector<ast::ProjectionItem>& items) {
  Shadowed shadowed;
  auto replace = [&](const Expr& x, const Shadowed& s) -> std::optional<Expr> {
    for (const ast::ProjectionItem& item : items) {
      if (!(item.expr == x)) continue;
      // Equal structure does not mean equal value inside a scope: in [n IN xs | n.age] the n.age
      // belongs to the list element, not to the projected n. Returning no answer keeps the node,
      // and the rewrite goes on into its children. Later items need no look, because they could
      // match only by being equal to the same expression.
      if (mentions_any(x, s)) return std::nullopt;
      return Expr::Variable{ast::projection_column_name(item)};
    }
    return std::nullopt;
  };
  return rewrite(e, shadowed, replace);
}

}  // namespace cypher::planner
