#pragma once

// GET /api/openapi.json: the OpenAPI 3.1 description of this server's HTTP
// API, held in the program (openapi.json beside this file, copied in at
// build time) with the placeholder "${VERSION}" in place of the server's
// version, which each answer fills in afresh. Public; reads no state.
//
// The document describes every route of the router but its own three (GET
// /api, /api/docs, /api/openapi.json); OpenApi tests walk the router's
// table and the document together, and the HTTP tests check real answers
// against its schemas, so a route added without its description, or a body
// that drifts from it, fails them. See server/README.md for how to
// document a route.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> openapi_document(Request& request);

// The stored text, placeholder and all.
[[nodiscard]] std::string_view openapi_template();
// The text served: every "${VERSION}" replaced by config::kServerVersion.
[[nodiscard]] std::string openapi_text();

}  // namespace server::http::routes
