#pragma once

// POST /api/query: one Cypher statement in a read or a write transaction,
// chosen by its plan (a write transaction only when the plan changes the
// graph, the schema or the statistics).
//
// Request: a JSON object with "query" (a string; required), "database" (a
// name or alias; the default database when absent or not a string) and
// "parameters" (an object). Answer 200: one object, keys in byte order:
//   "columns", "execution_time_ms", "parsing_time_ms", "planning_time_ms",
//   "query_type" ("Read", "Write", "ReadWrite", "Schema"), "rows" (at most
//   kMaxRows), "stats" (seven update counters), "time_ms", "total_rows",
//   "truncated".
// Refusals {"error": message}: 400 "missing 'query' field"; 404 "database
// '{}' not found"; 403 "database '{}' is read-only" (a write keyword, or a
// plan that writes, on a read-only database); 503 with retry-after when a
// read finds every reader slot taken; for a failed statement the query
// error's text, 503 with retry-after when its kind is transient to Bolt
// (conflict, timeout, memory), else 400 (a failed write is rolled back and
// leaves no trace).
//
// The statement runs on the worker pool, never on the connection's thread,
// with the query timeout's deadline set and cleared on that worker around
// it. The whole answer, JSON included, is built there too.

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "cypher/query_error.h"
#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

inline constexpr size_t kMaxRows = 10'000;

[[nodiscard]] boost::asio::awaitable<Response> query(const AppState& state, Request& request);

// The answer to a failed statement (see above).
[[nodiscard]] Response query_error_answer(const cypher::QueryError& error);

// The answer to a request body, computed on the calling thread (it blocks:
// call it on the blocking pool).
[[nodiscard]] Response answer_query(const AppState& state, const boost::json::value& body,
                                    const lib::QueryLimits& limits);

}  // namespace server::http::routes
