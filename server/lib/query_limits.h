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
};

}  // namespace server::lib
