#include "cypher/optimizer/filter_rules.h"

#include <utility>

#include "cypher/planner/name_set.h"
#include "cypher/planner/variables.h"

namespace cypher::optimizer::rewrite {

using planner::LogicalPlan;
using planner::NameSet;
using planner::PlanBox;
using L = LogicalPlan;

void collect_conjuncts(ast::Expr expr, std::vector<ast::Expr>& out) {
  // Without recursion: merged filter stacks make left-deep trees as tall as
  // the stack was.
  std::vector<ast::Expr> work;
  work.push_back(std::move(expr));
  while (!work.empty()) {
    ast::Expr e = std::move(work.back());
    work.pop_back();
    auto* b = e.get_if<ast::Expr::BinaryOp>();
    if (b != nullptr && b->op == ast::BinaryOperator::And) {
      ast::Expr left = std::move(*b->left);
      ast::Expr right = std::move(*b->right);
      work.push_back(std::move(right));
      work.push_back(std::move(left));
    } else {
      out.push_back(std::move(e));
    }
  }
}

LogicalPlan split_conjunctions(LogicalPlan node) {
  auto* filter = node.get_if<L::Filter>();
  if (filter == nullptr) return node;
  const auto* b = filter->predicate.get_if<ast::Expr::BinaryOp>();
  if (b == nullptr || b->op != ast::BinaryOperator::And) return node;
  std::vector<ast::Expr> conjuncts;
  collect_conjuncts(std::move(filter->predicate), conjuncts);
  LogicalPlan plan = std::move(*filter->input);
  for (ast::Expr& c : conjuncts) plan = L::Filter{std::move(c), PlanBox(std::move(plan))};
  return plan;
}

namespace {

NameSet predicate_names(const ast::Expr& predicate) {
  NameSet names;
  planner::collect_variables(predicate, names);
  return names;
}

NameSet bound_names(const LogicalPlan& plan) {
  NameSet names;
  plan.bound_variables(names);
  return names;
}

}  // namespace

LogicalPlan push_down_filters(LogicalPlan node) {
  auto* filter = node.get_if<L::Filter>();
  if (filter == nullptr) return node;
  const LogicalPlan& input = *filter->input;
  if (!input.is<L::ExpandAll>() && !input.is<L::ExpandInto>() && !input.is<L::ExpandBoth>() &&
      !input.is<L::CartesianProduct>())
    return node;
  const NameSet names = predicate_names(filter->predicate);
  L::Filter f = std::move(*filter);
  LogicalPlan in = std::move(*f.input);
  f.input = PlanBox(L::EmptyRow{});
  auto restore = [&]() {
    f.input = PlanBox(std::move(in));
    return LogicalPlan(std::move(f));
  };
  auto below_expand = [&](auto& x) {
    if (!names.is_subset(bound_names(*x.input))) return restore();
    x.input = PlanBox(L::Filter{std::move(f.predicate), std::move(x.input)});
    return std::move(in);
  };
  if (auto* x = in.get_if<L::ExpandAll>()) return below_expand(*x);
  if (auto* x = in.get_if<L::ExpandInto>()) return below_expand(*x);
  if (auto* x = in.get_if<L::ExpandBoth>()) return below_expand(*x);
  auto* product = in.get_if<L::CartesianProduct>();
  if (names.is_subset(bound_names(*product->left))) {
    product->left = PlanBox(L::Filter{std::move(f.predicate), std::move(product->left)});
    return in;
  }
  if (names.is_subset(bound_names(*product->right))) {
    product->right = PlanBox(L::Filter{std::move(f.predicate), std::move(product->right)});
    return in;
  }
  return restore();
}

LogicalPlan merge_filters(LogicalPlan node) {
  auto* outer = node.get_if<L::Filter>();
  if (outer == nullptr) return node;
  auto* inner = outer->input->get_if<L::Filter>();
  if (inner == nullptr) return node;
  ast::Expr both =
      ast::Expr::BinaryOp{ast::Box<ast::Expr>(std::move(inner->predicate)), ast::BinaryOperator::And,
                          ast::Box<ast::Expr>(std::move(outer->predicate))};
  return L::Filter{std::move(both), std::move(inner->input)};
}

}  // namespace cypher::optimizer::rewrite
