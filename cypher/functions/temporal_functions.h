#pragma once

// The temporal entry points of the function library: constructors, the
// clock functions, durations between values, epoch conversions and
// truncation, reached from call_builtin by their lower-case names.

#include <span>
#include <string_view>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

// Calls the temporal function `name` (one of the temporal names of the
// built-in table, lower case) with the evaluated arguments, unchecked: each
// operation checks its own argument count and kinds. Reads the calling
// thread's statement clock; has no other effect.
[[nodiscard]] QueryExpected<CypherValue> call_temporal(std::string_view name,
                                                       std::span<const CypherValue> args);

}  // namespace cypher::functions
