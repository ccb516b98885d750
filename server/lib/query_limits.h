#pragma once

// The query limits of the server's configuration, handed as a value to every
// road that runs a query: the Bolt sessions (through the listener) and the
// HTTP API (through its application state).

#include <chrono>
#include <optional>

namespace server::lib {

struct QueryLimits {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> slow_query_threshold;
  // How long an open explicit transaction without its own timeout may wait
  // for its next request; none: no bound.
  std::optional<std::chrono::milliseconds> idle_transaction;
};

}  // namespace server::lib
