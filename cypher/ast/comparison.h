#pragma once

// Comparison operators with their operands swapped, shared by the rewrites
// and the compiled filters that put a property on the left of a comparison
// written with the value first.

#include "core/util/assert.h"
#include "cypher/ast/ast.h"

namespace cypher::ast {

// The operator that compares the same pair in the other order: a < b holds
// exactly when b > a.
[[nodiscard]] constexpr ComparisonOperator mirrored(ComparisonOperator op) {
  switch (op) {
    case ComparisonOperator::Lt:
      return ComparisonOperator::Gt;
    case ComparisonOperator::Gt:
      return ComparisonOperator::Lt;
    case ComparisonOperator::Lte:
      return ComparisonOperator::Gte;
    case ComparisonOperator::Gte:
      return ComparisonOperator::Lte;
    case ComparisonOperator::Eq:
    case ComparisonOperator::Neq:
      return op;
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::ast
