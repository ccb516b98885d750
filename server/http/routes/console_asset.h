#pragma once

// The fallback for every path without a route: the browser console. Until
// the console is embedded, a one-page stand-in answers every path.

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> console_asset(Request& request);

}  // namespace server::http::routes
