#pragma once

// The console's saved queries and styles of one database (the studio
// document, server/studio):
//
//   GET    /api/studio/queries         the saved queries ([] for an unknown
//                                      database)
//   POST   /api/studio/queries         {"name", "query"}: saved first, an
//                                      earlier entry of that name removed
//   DELETE /api/studio/queries/{name}  every entry of exactly that name
//   GET    /api/studio/styles          the styles ({"edges":{},"nodes":{}}
//                                      for an unknown database)
//   PUT    /api/studio/styles          any JSON value, stored as the styles
//
// The database is the `database` query parameter (a name or an alias),
// else the default one. Changes answer {"ok":true}; 404 "database not
// found", 400 "name and query are required", 404 "query not found", 500
// with a failed save's text. A query string that cannot be read is
// refused with 400 "Failed to deserialize query string: ...", before the
// body is read. Every change runs under the database's studio lock from
// load to save, so two at once never lose each other's edit; file work
// runs on the blocking pool.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> list_saved_queries(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> save_query(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> delete_saved_query(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> get_styles(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> put_styles(const AppState& state, Request& request);

}  // namespace server::http::routes
