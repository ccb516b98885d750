#pragma once

// The top-level OR operands of an expression, left to right (a OR (b OR c)
// gives [a, b, c]); an expression that is no OR is its own single disjunct.
// References into the expression. Reads only; any thread.

#include <vector>

#include "cypher/ast/ast.h"

namespace cypher::eval::bytecode {

[[nodiscard]] std::vector<const ast::Expr*> split_disjuncts(const ast::Expr& expression);

}  // namespace cypher::eval::bytecode
