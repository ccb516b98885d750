#pragma once

// The bound on what one function call may build. A list or text that a
// function multiplies out of small arguments (range over the whole integer
// range, replace with an empty search text) is refused before it is built,
// instead of exhausting the memory of the process.

#include <cstdint>
#include <string_view>

#include "cypher/query_error.h"

namespace cypher::functions {

// The most bytes one result may take: 1 GiB, or the process memory limit
// when one is set and it is smaller.
[[nodiscard]] uint64_t result_budget_bytes();

// Succeeds when `bytes` fits the budget and what is left of the calling
// query's memory budget; otherwise the runtime error "{}() would build a
// result larger than the memory budget of {} bytes" naming `function`, or
// the query budget's own error (both of kind Memory).
[[nodiscard]] QueryExpected<void> check_result_bytes(std::string_view function, uint64_t bytes);

}  // namespace cypher::functions
