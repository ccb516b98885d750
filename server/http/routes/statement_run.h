#pragma once

// One Cypher statement of a client's JSON request, as both the query
// endpoint and the WebSocket session read it: its database and parameters,
// run through statement/run.h, its times in milliseconds.

#include <chrono>
#include <string>

#include <boost/json/value.hpp>

#include "cypher/value_map.h"
#include "server/registry/database_registry.h"
#include "server/statement/run.h"

namespace server::http::routes {

// The database and parameters a request object names: "database" when it
// is a string, used unchanged even when empty, else the registry's default
// database; the members of "parameters" when it is a non-empty object, else
// none. `request` may be any JSON value (a non-object names neither).
struct StatementTarget {
  std::string database;
  cypher::ValueMap params;
};
[[nodiscard]] StatementTarget read_statement_target(const boost::json::value& request,
                                                    const registry::DatabaseRegistry& registry);

// Seconds with nanosecond precision as a double, times 1000; never negative.
[[nodiscard]] double elapsed_millis(std::chrono::nanoseconds elapsed);

}  // namespace server::http::routes
