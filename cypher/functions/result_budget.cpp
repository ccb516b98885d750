/*
 * Caps the size of a single function result, so that a caller can refuse an oversized one before
 * allocating it.
 */
#include "cypher/functions/result_budget.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/memory_accounting.h"
#include "cypher/frame/query_room.h"

namespace cypher::functions {

namespace {

constexpr uint64_t kMaxResultBytes = uint64_t{1} << 30;

}  // namespace

uint64_t result_budget_bytes() {
  const uint64_t limit = core::memory_limit();
  // A limit of 0 means none is set; passing it to min would make the budget zero.
  return limit == 0 ? kMaxResultBytes : std::min(kMaxResultBytes, limit);
}

QueryExpected<void> check_result_bytes(std::string_view function, uint64_t bytes) {
  // A result of exactly the budget is still allowed.
  const uint64_t budget = result_budget_bytes();
  // The query's own budget is asked too, before anything is built.
  if (bytes <= budget) return frame::check_query_room(bytes);
  return std::unexpected(
      QueryError::runtime(fmt::format("{}() would build a result larger than the memory budget of {} bytes",
                                      function, budget))
          .with_kind(QueryError::Kind::Memory));
}

}  // namespace cypher::functions
