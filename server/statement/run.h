#pragma once

// One Cypher statement run the one way the HTTP query endpoint, the
// WebSocket session and the Cypher import run it: prepared once
// (prepare.h), then in a read or a write transaction chosen by its plan (a write transaction only when the
// plan changes the graph, the schema or the statistics), under the query timeout, a successful write
// committed and its database marked dirty, a failed one rolled back without a trace.
//
// Blocks (planning, execution, the wait for the database's writer): call it
// on the blocking pool, never on an I/O thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cypher/executor/prepared_query.h"
#include "cypher/executor/run_query.h"
#include "cypher/value_map.h"
#include "server/registry/database_registry.h"
#include "server/statement/access.h"

namespace server::statement {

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
  // The last plan's access (Read when the statement was never planned).
  Access access = Access::Read;
  cypher::QueryExpected<cypher::executor::TimedQueryResult> outcome = {};
  // Every row the statement made; its outcome holds at most the rows asked
  // to be kept.
  uint64_t total_rows = 0;
  std::chrono::nanoseconds elapsed{0};
};

// Takes a statement's records as they are made, its columns named as the
// client wrote them. `reads_only` is set before the first record: a write's
// records come while it holds the database's writer, before it commits, so
// nothing that waits on a client belongs there.
class StatementSink : public cypher::executor::RecordSink {
 public:
  bool reads_only = false;
};

// Runs `text` with `params` on `entry`, named `name` as the client asked.
// With `keep_rows`, only that many of the first rows are held (and charged
// to the query's memory budget); the rest are counted.
[[nodiscard]] StatementRun run_statement(registry::DatabaseEntry& entry, std::string_view name,
                                         std::string_view text, const cypher::ValueMap& params,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         std::optional<size_t> keep_rows = std::nullopt);
// As above, handing every record to `sink` instead of holding it: the
// outcome's result has no rows, and total_rows counts those handed over.
[[nodiscard]] StatementRun run_statement(registry::DatabaseEntry& entry, std::string_view name,
                                         std::string_view text, const cypher::ValueMap& params,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         StatementSink& sink);

}  // namespace server::statement
