#pragma once

// Parameters of a request's query string that several handlers read.

#include <expected>
#include <optional>
#include <string>

#include "server/http/message.h"

namespace server::http::routes {

// The decoded "database" parameter (the first of that name; empty when it
// has no value), none when the query string has no such parameter, or the
// plain-text 400 refusal of a query string that cannot be decoded.
[[nodiscard]] std::expected<std::optional<std::string>, Response> database_param(const Request& request);

}  // namespace server::http::routes
