#pragma once

// The limits on every query that the start-up sets once, before any
// listener exists, and that the query roads (Bolt RUN, HTTP, WebSocket)
// read afterwards without a lock.

#include <chrono>
#include <optional>

namespace server {

struct QueryLimits {
  // Past it a query stops with the timeout error; none: no deadline.
  std::optional<std::chrono::milliseconds> timeout;
  // A query slower than this is logged as slow; none: nothing is.
  std::optional<std::chrono::milliseconds> slow_query_threshold;
};

// Call before the listeners start (tests: before their servers start).
void set_query_limits(const QueryLimits& limits);
[[nodiscard]] const QueryLimits& query_limits();

}  // namespace server
