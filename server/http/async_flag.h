#pragma once

// The `async` flag of the long administration operations (save, load,
// unload, drop): "true" or "false" exactly in the query string; absent
// means false. Other parameters are ignored.

#include <expected>

#include "server/http/message.h"

namespace server::http {

// The flag, or the plain-text 400 refusal of a query string that does not
// read: "Failed to deserialize query string: provided string was not
// `true` or `false`", or "... duplicate field `async`".
[[nodiscard]] std::expected<bool, Response> parse_async_flag(const Request& request);

}  // namespace server::http
