#pragma once

// One Cypher statement of a client's JSON request, run the one way both the
// query endpoint and the WebSocket session run it: in a read or a write
// transaction chosen by its plan (a write transaction only when the plan
// changes the graph, the schema or the statistics), under the query
// timeout, a successful write committed and its database marked dirty, a
// failed one rolled back without a trace.
//
// Blocks (planning, execution, the wait for the database's writer): call it
// on the blocking pool, never on an I/O thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "cypher/executor/run_query.h"
#include "cypher/value_map.h"
#include "server/registry/database_registry.h"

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

// What running one statement came to: refused before it ran, or the
// statement's own outcome and how long it took (transaction begin, parse,
// plan, execution, commit or rollback).
struct StatementRun {
  enum class Refusal : uint8_t {
    None,
    // A write keyword (even inside a literal) or a plan that writes, on a
    // read-only database: "database '{}' is read-only".
    ReadOnly,
    // A read found every reader slot taken: the storage error's text.
    NoReaderSlot,
  };
  Refusal refusal = Refusal::None;
  std::string refusal_message;
  cypher::QueryExpected<cypher::executor::TimedQueryResult> outcome = {};
  std::chrono::nanoseconds elapsed{0};
};

// Runs `text` with `params` on `entry`, named `name` as the client asked.
[[nodiscard]] StatementRun run_statement(registry::DatabaseEntry& entry, std::string_view name,
                                         std::string_view text, const cypher::ValueMap& params,
                                         std::optional<std::chrono::milliseconds> timeout);

// Seconds with nanosecond precision as a double, times 1000; never negative.
[[nodiscard]] double elapsed_millis(std::chrono::nanoseconds elapsed);

}  // namespace server::http::routes
