#pragma once

// Aliases over HTTP, kept in aliases.json of the data directory:
//
//   GET    /api/aliases         [{"alias","database"}] sorted by alias
//   POST   /api/aliases         {"alias","database"} (both trimmed; the
//                               alias at most 42 bytes): 200 {"ok":true};
//                               400 "alias is required", "database is
//                               required", the length and an invalid name;
//                               409 for a name taken; 404 for a target
//                               that is not a database
//   PUT    /api/aliases/{name}  {"database"}: a new target; 404 with the
//                               refusal
//   DELETE /api/aliases/{name}  404 "alias '{}' does not exist"
//
// The file is written on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> list_aliases(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> create_alias(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> update_alias(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> delete_alias(const AppState& state, Request& request);

}  // namespace server::http::routes
