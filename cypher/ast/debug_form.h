#pragma once

// The structural form of statement trees, for EXPLAIN and PROFILE
// descriptions and semantic error messages:
// - a kind or enumeration member without fields prints its name: Null, Add;
// - a positional kind prints Name(field, field): Property(Variable("a"), "b");
// - a record or a kind with named fields prints Name { field: value, ... };
// - optionals print None or Some(v), lists [a, b], pairs (a, b);
// - texts print double-quoted with escapes, a character single-quoted;
// - floats print with the shortest round-trip digits, in exponent notation
//   outside [1e-4, 1e16): 1.0, 0.5, 1e16, 1.5e-5, NaN, inf.
// Statement and QueryUnion have no structural form.

#include <string>

#include "cypher/ast/ast.h"

namespace cypher::ast {

#define SKELVORN_AST_DEBUG_TYPES(X) \
  X(Expr)                           \
  X(LiteralValue)                   \
  X(BinaryOperator)                 \
  X(UnaryOperator)                  \
  X(ComparisonOperator)             \
  X(StringOperator)                 \
  X(QuantifierKind)                 \
  X(PropertyAccess)                 \
  X(ProjectionItem)                 \
  X(ProjectionItems)                \
  X(SortItem)                       \
  X(Direction)                      \
  X(ShortestPathKind)               \
  X(HopRange)                       \
  X(NodePattern)                    \
  X(RelPattern)                     \
  X(PatternChain)                   \
  X(PatternElement)                 \
  X(PatternPart)                    \
  X(Pattern)                        \
  X(SetItem)                        \
  X(RemoveItem)                     \
  X(YieldItem)                      \
  X(YieldItems)                     \
  X(MatchClause)                    \
  X(CreateClause)                   \
  X(SetClause)                      \
  X(MergeClause)                    \
  X(DeleteClause)                   \
  X(RemoveClause)                   \
  X(UnwindClause)                   \
  X(LoadCsvClause)                  \
  X(CallClause)                     \
  X(Clause)                         \
  X(WithClause)                     \
  X(ReturnClause)                   \
  X(QueryPart)                      \
  X(FinalPart)                      \
  X(SingleQuery)

// Appends the structural form of the value to `out`.
#define SKELVORN_DECLARE_DEBUG(T) void fmt_debug(std::string& out, const T& value);
SKELVORN_AST_DEBUG_TYPES(SKELVORN_DECLARE_DEBUG)
#undef SKELVORN_DECLARE_DEBUG

template <typename T>
[[nodiscard]] std::string debug_form(const T& value) {
  std::string out;
  fmt_debug(out, value);
  return out;
}

}  // namespace cypher::ast
