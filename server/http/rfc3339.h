#pragma once

// Instants as the HTTP API writes them.

#include <chrono>
#include <string>

namespace server::http {

// A UTC instant as RFC 3339 with the offset "+00:00": no fraction for whole
// seconds, else 3, 6 or 9 digits, the fewest that hold it exactly.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace server::http
