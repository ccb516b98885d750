#pragma once

// GET /api/docs: the API reference page, the console's "api-docs.html":
// our own page and script, nothing loaded from elsewhere, that renders the
// document at /api/openapi.json; GET /api: 308 to /api/docs. Neither reads
// any state.

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> api_docs_page(Request& request);
[[nodiscard]] boost::asio::awaitable<Response> api_index_redirect(Request& request);

}  // namespace server::http::routes
