/*
 * Gets the operands of Or in an expression from the executor's split_operands, parameterised by
 * operator.
 */
#include "cypher/bytecode/split_disjuncts.h"

#include "cypher/executor/split_conjuncts.h"

namespace cypher::bytecode {

std::vector<const ast::Expr*> split_disjuncts(const ast::Expr& expression) {
  return executor::split_operands(expression, ast::BinaryOperator::Or);
}

}  // namespace cypher::bytecode
