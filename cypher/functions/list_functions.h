#pragma once

// The list and path functions: size (of strings, lists and paths), head,
// last, tail, range, nodes and relationships. Elements are deep copies: no
// result shares storage with an argument.

#include <cstdint>
#include <span>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

enum class ListFunction : uint8_t {
  Size,
  Head,
  Last,
  Tail,
  Range,
  Nodes,
  Relationships,
};

// The integers range(start, end[, step]) stands for, without building them:
// none when `empty`, else `start` and `more` values after it, each `step`
// past the one before.
struct IntegerRange {
  int64_t start = 0;
  int64_t step = 1;
  uint64_t more = 0;
  bool empty = true;
};
// range()'s checks of its evaluated arguments, with range()'s errors.
[[nodiscard]] QueryExpected<IntegerRange> integer_range(std::span<const CypherValue> args);

// Runs `function` over the evaluated arguments. Precondition: the argument
// count of a fixed-arity function was checked (check_arity).
[[nodiscard]] QueryExpected<CypherValue> call_list_function(ListFunction function,
                                                            std::span<const CypherValue> args);

}  // namespace cypher::functions
