#pragma once

// The Cypher script import: a script of statements separated by
// semicolons, each run in a transaction of its own against one database.
// The script is not atomic: a failing statement is reported and the next
// one runs; what earlier statements committed stays.
//
// The split knows nothing of Cypher: the text is cut at every ';' (inside
// string literals and comments too), each piece trimmed of Unicode white
// space, empty pieces dropped. Each statement runs as the query endpoint
// runs one (statement/run.h): a statement whose plan changes the store in a
// write transaction, committed when it succeeds (the database is then
// marked changed) and rolled back when it fails; any other in a read
// transaction. Each statement gets the full query timeout.
//
// import_cypher runs on the calling thread for the whole script and blocks
// it (waits for the database's writer included): call it on the blocking
// pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "cypher/executor/query_result.h"
#include "server/import/import_request.h"
#include "server/registry/database_registry.h"

namespace server::import {

// The most of a failed statement's text its error entry shows.
inline constexpr size_t kStatementExcerptBytes = 200;
// Error entries kept per import; failures past them are only counted, so a
// script of millions of failing statements cannot hold the server's memory.
inline constexpr size_t kMaxStatementErrors = 1'000;

struct StatementError {
  std::string statement;  // at most its first kStatementExcerptBytes bytes
  std::string error;      // the query error's display text
};

struct CypherImportResult {
  uint64_t total_statements = 0;
  uint32_t executed = 0;
  std::vector<StatementError> errors;  // in script order, the first kMaxStatementErrors
  uint64_t errors_omitted = 0;         // failures past kMaxStatementErrors
  // Summed over the statements that succeeded; only the seven data
  // counters are reported.
  cypher::executor::QueryStats stats;
  double time_ms = 0;
};

// The next statement of a script whose unread part is `rest`, a slice of
// the script, and `rest` moved past it; none once only empty pieces are
// left. Statements are taken one at a time so that a script of many tiny
// statements costs no list the size of the script.
[[nodiscard]] std::optional<std::string_view> next_statement(std::string_view& rest);

// `body`: {"cypher": script, "database": name}. Refusals: 400 "missing
// 'cypher' field", 404, 403 (nothing runs, not even reads). Each statement
// runs under `timeout` of its own (none: no deadline); the server passes
// its query timeout. `script`, when given, is the text of the body's
// "cypher" string, which the caller kept apart from the value (the member
// then holds a stand-in): a script of hundreds of megabytes is not copied.
[[nodiscard]] std::expected<CypherImportResult, Refusal> import_cypher(
    const registry::DatabaseRegistry& registry, const boost::json::value& body,
    std::optional<std::chrono::milliseconds> timeout, std::optional<std::string_view> script = std::nullopt);

}  // namespace server::import
