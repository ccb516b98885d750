#pragma once

// Saving and the tasks of asynchronous operations:
//
//   POST /api/save[?async]  every changed database written to its file, the
//                           default one with the user catalog: 200
//                           {"status":"ok"}, 500 "save failed: ..." naming
//                           every database that failed (each is tried);
//                           async=true: 202 {"taskId"}
//   GET  /api/tasks/{id}    the task's record; 404 "task not found: {id}"
//
// The save runs on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> save(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> get_task(const AppState& state, Request& request);

}  // namespace server::http::routes
