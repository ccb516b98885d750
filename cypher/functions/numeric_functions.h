#pragma once

// The numeric functions: abs, ceil, floor, round, sign, sqrt, exp, log,
// log10, e, pi and rand. Floating point follows IEEE 754: no function here
// fails on a number.

#include <cstdint>
#include <span>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

enum class NumericFunction : uint8_t {
  Abs,
  Ceil,
  Floor,
  Round,
  Sign,
  Sqrt,
  Exp,
  Log,
  Log10,
  E,
  Pi,
  Rand,
};

// The value of rand() for one value of its process-wide counter, which
// starts at 42 and is taken once per draw: uniform in [0, 1), 53 random
// bits, and independent of the values of other counters.
[[nodiscard]] double rand_value(uint64_t counter);

// Runs `function` over the evaluated arguments. Precondition: the argument
// count of a fixed-arity function was checked (check_arity).
[[nodiscard]] QueryExpected<CypherValue> call_numeric_function(NumericFunction function,
                                                               std::span<const CypherValue> args);

}  // namespace cypher::functions
