/*
 * Splits an expression at its top-level ORs by giving the shared operand splitter that operator.
 */
#include "cypher/eval/bytecode/split_disjuncts.h"

#include "cypher/eval/split_conjuncts.h"

namespace cypher::eval::bytecode {

std::vector<const ast::Expr*> split_disjuncts(const ast::Expr& expression) {
  return eval::split_operands(expression, ast::BinaryOperator::Or);
}

}  // namespace cypher::eval::bytecode
