#pragma once

// The string functions: case conversion, trimming, replacement, substrings,
// splitting and reversal. A character is one Unicode scalar value of the
// UTF-8 text; a byte that is not part of well-formed UTF-8 counts as one
// character of its own, so no result ever cuts a character in two.

#include <cstdint>
#include <span>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

enum class StringFunction : uint8_t {
  ToUpper,
  ToLower,
  Trim,
  LTrim,
  RTrim,
  Replace,
  Substring,
  Left,
  Right,
  Split,
  Reverse,
};

enum class StringTransform : uint8_t {
  Upper,  // full Unicode upper case ("ß" -> "SS")
  Lower,  // full Unicode lower case with the final-sigma rule
  Trim,   // White_Space removed at both ends
  LTrim,  // at the start
  RTrim,  // at the end
};

// Null gives Null, a string the transformed copy; any other kind fails with
// "expected string, got {}".
[[nodiscard]] QueryExpected<CypherValue> string_transform(StringTransform kind, const CypherValue& value);

// Runs `function` over the evaluated arguments. Precondition: the argument
// count of a fixed-arity function was checked (check_arity).
[[nodiscard]] QueryExpected<CypherValue> call_string_function(StringFunction function,
                                                              std::span<const CypherValue> args);

}  // namespace cypher::functions
