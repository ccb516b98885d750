#pragma once

// The conversion and inspection functions: toString, toInteger, toFloat,
// toBoolean, typeName, exists and coalesce. A text that does not read as a
// number or a boolean gives Null, never an error.

#include <cstdint>
#include <span>
#include <string>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

enum class ConversionFunction : uint8_t {
  ToString,
  ToInteger,
  ToFloat,
  ToBoolean,
  TypeName,
  Exists,
  Coalesce,
};

// The text of a temporal value, as toString gives it: a date as
// year-month-day, the other kinds in their canonical forms. Precondition:
// `value` is of one of the six temporal kinds.
[[nodiscard]] std::string temporal_to_string(const CypherValue& value);

// Runs `function` over the evaluated arguments. Precondition: the argument
// count of a fixed-arity function was checked (check_arity).
[[nodiscard]] QueryExpected<CypherValue> call_conversion_function(ConversionFunction function,
                                                                  std::span<const CypherValue> args);

}  // namespace cypher::functions
