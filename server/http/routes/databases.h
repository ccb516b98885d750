#pragma once

// The databases of the registry over HTTP:
//
//   GET    /api/databases                [{"aliases","default","name","readOnly"}]
//                                        sorted by name
//   POST   /api/databases                {"name"}: a new empty database, its
//                                        file written at once; 200
//                                        {"name","ok"}, 409 with the
//                                        registry's refusal
//   POST   /api/databases/load[?async]   {"name","file"}: a file of the data
//                                        directory as a read-only database;
//                                        200 {"name","ok","readOnly"}, 409
//                                        for a taken name, else 400
//   POST   /api/databases/{name}/rename  {"name"}: 200 {"name","ok"}, 400
//   POST   /api/databases/{name}/unload[?async]  saved first when changed
//   DELETE /api/databases/{name}[?async] the database and its files; 403
//                                        while dropping is disabled
//
// Names are at most 42 bytes and must be plain file names (no separators,
// no "..", no control characters, also after percent-decoding). Load,
// unload and drop take the database-operation guard (409 while another
// holds it); with async=true they answer 202 {"taskId"} and run as a task.
// The registry's work runs on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> list_databases(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> create_database(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> load_database(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> rename_database(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> unload_database(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> drop_database(const AppState& state, Request& request);

}  // namespace server::http::routes
