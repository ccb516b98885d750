/*
 * Flattens a chain of one binary operator with an explicit stack, so a deep chain uses heap
 * instead of call stack.
 */
#include "cypher/eval/split_conjuncts.h"

namespace cypher::eval {

std::vector<const ast::Expr*> split_operands(const ast::Expr& expr, ast::BinaryOperator op) {
  std::vector<const ast::Expr*> out;
  // A work list, rightmost operand on top last: chains can be long.
  std::vector<const ast::Expr*> pending = {&expr};
  while (!pending.empty()) {
    const ast::Expr* e = pending.back();
    pending.pop_back();
    const auto* binary = e->get_if<ast::Expr::BinaryOp>();
    if (binary != nullptr && binary->op == op) {
      // Right goes in before left so that left is popped first: (a AND b) AND c comes out as a, b,
      // c.
      pending.push_back(&*binary->right);
      pending.push_back(&*binary->left);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<const ast::Expr*> split_conjuncts(const ast::Expr& predicate) {
  return split_operands(predicate, ast::BinaryOperator::And);
}

}  // namespace cypher::eval
