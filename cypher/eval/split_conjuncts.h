#pragma once

// Taking a predicate apart at its top-level ANDs (or ORs): a AND (b AND c)
// and (a AND b) AND c both give [a, b, c]. The parts are references into the
// expression, which must outlive them. Never empty: an expression that is
// no AND is its own single conjunct. Reads only; any thread.

#include <vector>

#include "cypher/ast/ast.h"

namespace cypher::eval {

[[nodiscard]] std::vector<const ast::Expr*> split_conjuncts(const ast::Expr& predicate);

// The operands of the top-level chain of `op` (And or Or), left to right.
[[nodiscard]] std::vector<const ast::Expr*> split_operands(const ast::Expr& expr, ast::BinaryOperator op);

}  // namespace cypher::eval
