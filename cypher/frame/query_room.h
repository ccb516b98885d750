#pragma once

// What is left of a query's memory budget, for values built for a moment,
// and the default share of memory a query gets (memory_budget.h).

#include <cstdint>

#include "cypher/query_error.h"

namespace cypher::frame {

// The memory all queries share: 90% of the process memory limit when one
// is set, else 90% of the machine's physical memory.
[[nodiscard]] uint64_t queries_memory();

// Without a configured budget a query may take this share of
// queries_memory().
inline constexpr uint64_t kDefaultBudgetShare = 4;

// Whether `bytes` more would still fit the budget of the query bound to the
// calling thread, charging nothing: for a value about to be built for a
// moment (a concatenation, a function's result) that its holder charges,
// if anything holds it. Always room with no query bound. Fails with the
// budget's own Memory-kind error.
[[nodiscard]] QueryExpected<void> check_query_room(uint64_t bytes);

// The error of a budget of `limit` bytes asked for `bytes` more while
// `used` are held: "query memory budget exceeded: using {}, limit is {}",
// where "using" counts the refused bytes too (a single large request on an
// empty budget must not read as using nothing).
[[nodiscard]] QueryError budget_exceeded(uint64_t used, uint64_t bytes, uint64_t limit);

}  // namespace cypher::frame
