#pragma once

// The one walk over the children of an expression node that the walkers of
// the front end, the planner and the evaluator build on: a walker handles
// the kinds it cares about and leaves the way down to this walk, so a new
// kind of expression is taught to every walker here (the build stops at the
// static_assert below until it is).

#include <type_traits>
#include <variant>

#include "cypher/ast/ast.h"

namespace cypher::ast {

namespace detail {
template <typename T>
inline constexpr bool kUnhandledKind = false;
}  // namespace detail

// Calls f(child) for every expression directly below `e`, in written order
// (the order in which the text shows them, which is also the order of
// evaluation). The bodies of subqueries, pattern predicates and pattern
// comprehensions (a MatchClause or a SingleQuery) are not expressions and
// are not visited; the projection of a pattern comprehension is. `e` may be
// const or not; f gets children of the same constness and must not change
// `e` itself while the walk runs.
template <typename E, typename F>
requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_child(E& e, F&& f) {
  std::visit(
      [&f](auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        auto optional = [&f](auto& child) {
          if (child) f(**child);
        };
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Variable> ||
                      std::is_same_v<T, Expr::Parameter> || std::is_same_v<T, Expr::ExistentialSubquery> ||
                      std::is_same_v<T, Expr::FullExistentialSubquery> ||
                      std::is_same_v<T, Expr::PatternPredicate> || std::is_same_v<T, Expr::CountSubquery>) {
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          f(*x.object);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::StringOp>) {
          f(*x.left);
          f(*x.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull>) {
          f(*x.operand);
        } else if constexpr (std::is_same_v<T, Expr::Comparison> || std::is_same_v<T, Expr::OperatorChain>) {
          f(*x.first);
          for (auto& link : x.links) f(link.operand);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          for (auto& arg : x.args) f(arg);
        } else if constexpr (std::is_same_v<T, Expr::ListLiteral>) {
          for (auto& item : x.items) f(item);
        } else if constexpr (std::is_same_v<T, Expr::MapLiteral>) {
          for (auto& entry : x.entries) f(entry.value);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          optional(x.operand);
          for (auto& branch : x.whens) {
            f(branch.condition);
            f(branch.result);
          }
          optional(x.else_expr);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          f(*x.element);
          f(*x.list);
        } else if constexpr (std::is_same_v<T, Expr::ListIndex>) {
          f(*x.collection);
          f(*x.index);
        } else if constexpr (std::is_same_v<T, Expr::ListSlice>) {
          f(*x.collection);
          optional(x.from);
          optional(x.to);
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
          f(*x.list_expr);
          optional(x.filter);
          optional(x.map_expr);
        } else if constexpr (std::is_same_v<T, Expr::QuantifierExpr>) {
          f(*x.list_expr);
          f(*x.predicate);
        } else if constexpr (std::is_same_v<T, Expr::PatternComprehension>) {
          f(*x.projection);
        } else if constexpr (std::is_same_v<T, Expr::Reduce>) {
          f(*x.initial);
          f(*x.list_expr);
          f(*x.update_expr);
        } else if constexpr (std::is_same_v<T, Expr::MapProjection>) {
          f(*x.expr);
        } else {
          static_assert(detail::kUnhandledKind<T>, "for_each_child does not know this kind of expression");
        }
      },
      e.node);
}

// Whether `e` itself is a form that reads which nodes and relationships
// exist: a subquery, a pattern predicate or a pattern comprehension (its
// children are not looked at).
inline bool reads_the_graph_itself(const Expr& e) {
  return e.is<Expr::PatternPredicate>() || e.is<Expr::PatternComprehension>() ||
         e.is<Expr::ExistentialSubquery>() || e.is<Expr::FullExistentialSubquery>() ||
         e.is<Expr::CountSubquery>();
}

}  // namespace cypher::ast
