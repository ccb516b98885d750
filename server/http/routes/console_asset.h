#pragma once

// The fallback for every path without a route: the browser console's files
// built into the program (console_assets.h), the index page for every path
// that names none. No caching headers; a compressed file is sent
// compressed whatever the client accepts.

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> console_asset(Request& request);

}  // namespace server::http::routes
