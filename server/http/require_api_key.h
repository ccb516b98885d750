#pragma once

// The API key check in front of every route and the console fallback.
//
// Public paths (exact, byte for byte): "/metrics", "/api/docs",
// "/api/ready", "/api/health", "/api/feedback", "/api/share-query",
// "/api/openapi.json". Protected: every other path that begins with "/api/",
// and "/ws"; everything else (the console, "/", "/api") is open. Without a
// configured key nothing is protected.
//
// The presented key is taken from the first of these that yields one:
//   1. `authorization`: its first value, visible ASCII and tab only,
//      beginning with "Bearer " (exactly so): the rest, possibly empty;
//   2. `x-api-key`: its first value, visible ASCII and tab only, whole;
//   3. the query string: the first "&"-separated piece beginning "token=",
//      the rest as written (no percent-decoding).
// A later source is not consulted once one yielded a key, even a wrong one.
// Keys are compared in time that depends on their length only. A refusal is
// 401 {"error":"Invalid or missing API key"} whatever the cause. A wrong key
// is a failed sign-in of the client's address (lib/sign_in_pace.h): past
// the free ones its 401 waits, and the log says so; a right key clears the
// count. A missing key is refused at once and not counted: it guesses
// nothing. A request that passes goes on unchanged.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"
#include "server/http/router.h"
#include "server/lib/sign_in_pace.h"

namespace server::http {

// Whether the path needs the key (when one is configured).
[[nodiscard]] bool is_protected_path(std::string_view path);

// The key the request presents, by the order of sources above.
[[nodiscard]] std::optional<std::string_view> presented_api_key(const Request& request);

// Equality whose time depends only on the lengths.
[[nodiscard]] bool keys_equal(std::string_view presented, std::string_view configured);

// The middleware: `next`'s answer, or the 401 (after the wait `paces`
// asks for, when given).
[[nodiscard]] boost::asio::awaitable<Response> require_api_key(const std::optional<std::string>& api_key,
                                                               lib::SignInPaces* paces, Request& request,
                                                               const Handler& next);

}  // namespace server::http
