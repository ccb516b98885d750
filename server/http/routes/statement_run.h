#pragma once

// One Cypher statement of a client's JSON request, as both the query
// endpoint and the WebSocket session read it: its database and parameters,
// run through statement/run.h, its times in milliseconds.

#include <chrono>
#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "cypher/value_map.h"
#include "server/registry/database_registry.h"
#include "server/statement/run.h"

namespace server::http::routes {

// The database and parameters a request object names: "database" read as
// a database name, else (absent or null) the registry's default database;
// the members of "parameters" (json_to_params), none when it is absent or
// null. `request` may be any JSON value (a non-object names neither). A
// "database" that is not a string, a "parameters" that is not an object and
// a parameter past the integers are refused with the text to answer: "'database' must be a
// string", "'parameters' must be an object", json_to_params's.
struct StatementTarget {
  std::string database;
  cypher::ValueMap params;
};
[[nodiscard]] std::expected<StatementTarget, std::string> read_statement_target(
    const boost::json::value& request, const registry::DatabaseRegistry& registry);

// Seconds with nanosecond precision as a double, times 1000; never negative.
[[nodiscard]] double elapsed_millis(std::chrono::nanoseconds elapsed);

}  // namespace server::http::routes
