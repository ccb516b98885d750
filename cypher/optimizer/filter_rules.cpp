#include "cypher/optimizer/filter_rules.h"

#include <utility>

#include "cypher/name_set.h"
#include "cypher/planner/variables.h"

namespace cypher::optimizer::rewrite {

using planner::LogicalPlan;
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

NameSet predicate_variables(const ast::Expr& predicate) {
  NameSet names;
  planner::collect_variables(predicate, names);
  return names;
}

NameSet bound_names(const LogicalPlan& plan) {
  NameSet names;
  plan.bound_variables(names);
  return names;
}

// Where a Filter reading `names` goes from above `plan`, one level down: the
// input of an expansion, or the side of a product that binds them (left
// first); null when it stays above.
PlanBox* slot_below(LogicalPlan& plan, const NameSet& names) {
  auto input_of = [&](auto& x) -> PlanBox* {
    return names.is_subset(bound_names(*x.input)) ? &x.input : nullptr;
  };
  if (auto* x = plan.get_if<L::ExpandAll>()) return input_of(*x);
  if (auto* x = plan.get_if<L::ExpandInto>()) return input_of(*x);
  if (auto* x = plan.get_if<L::ExpandBoth>()) return input_of(*x);
  if (auto* product = plan.get_if<L::CartesianProduct>()) {
    if (names.is_subset(bound_names(*product->left))) return &product->left;
    if (names.is_subset(bound_names(*product->right))) return &product->right;
  }
  return nullptr;
}

}  // namespace

LogicalPlan push_down_filters(LogicalPlan node) {
  auto* filter = node.get_if<L::Filter>();
  if (filter == nullptr) return node;
  // Filters that must stay (they read what the node below binds) do not hold
  // this one up: it passes them.
  LogicalPlan* below = &*filter->input;
  while (auto* f = below->get_if<L::Filter>()) below = &*f->input;
  PlanBox* slot = slot_below(*below, predicate_variables(filter->predicate));
  if (slot == nullptr) return node;
  *slot = PlanBox(L::Filter{std::move(filter->predicate), std::move(*slot)});
  return std::move(*filter->input);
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
