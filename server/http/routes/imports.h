#pragma once

// POST /api/import (a Cypher script), POST /api/import/csv (nodes) and
// POST /api/import/csv/edges (relationships): the bulk imports of
// server/import answered as JSON, keys in byte order.
//
//   /api/import            {"errors": [{"error", "statement"}], "executed",
//                           "stats": {seven counters}, "time_ms",
//                           "total_statements"} (+ "errors_omitted" when
//                           failures past the kept entries were counted)
//   /api/import/csv        {"errors": [{"error", "row"}], "labels_added",
//                           "nodes_created", "properties_set", "time_ms"}
//   /api/import/csv/edges  {"edges_created", "errors", "properties_set",
//                           "time_ms"}
// Refusals {"error": message} with the import's status; the body readers'
// plain-text refusals before that (body.h). The import runs on the
// blocking pool from the body's parse on; the Cypher import's statements
// each get the process's query timeout.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> import_cypher(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> import_csv_nodes(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> import_csv_edges(const AppState& state, Request& request);

// The answers to a parsed body, computed on the calling thread (they block:
// call them on the blocking pool).
// `script`: the script when it was kept apart from the body
// (import::import_cypher).
[[nodiscard]] Response answer_import_cypher(const AppState& state, const boost::json::value& body,
                                            std::optional<std::chrono::milliseconds> timeout,
                                            std::optional<std::string_view> script = std::nullopt);
// `csv`: the CSV text when it was kept apart from the body
// (import::import_csv_nodes).
[[nodiscard]] Response answer_import_csv_nodes(const AppState& state, const boost::json::value& body,
                                               std::optional<std::string_view> csv);
[[nodiscard]] Response answer_import_csv_edges(const AppState& state, const boost::json::value& body,
                                               std::optional<std::string_view> csv);

}  // namespace server::http::routes
