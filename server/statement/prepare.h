#pragma once

// The one prepare step of a statement for the engine, whichever transport
// sent it (Bolt's RUN, the HTTP query endpoint, the WebSocket session, the
// Cypher import): the text's literals made parameters, the plan taken from
// the database's plan cache or made and kept there, what the plan does
// (access.h) and the role's check of that. Nothing runs and no transaction
// begins here: the caller chooses the transaction by the prepared access
// (a read transaction for a read, the writer for anything else) and only
// then begins it.
//
// Blocks only for planning; a plan cache lookup holds the cache's read
// lock, an insertion its write lock, never while planning.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"
#include "server/auth/auth_catalog.h"
#include "server/registry/database_registry.h"
#include "server/statement/access.h"

namespace server::statement {

// A statement ready to run: its plan, the parameters to run it with and
// what it does.
struct PreparedStatement {
  // The plan with its columns, mode and query type; its parse and plan
  // times are zero when it came from the cache.
  cypher::executor::PreparedQuery query;
  // The client's parameters and those made of the text's literals.
  cypher::ValueMap params;
  // The plan's columns as the client wrote them: a column named after an
  // expression shows a literal as sent, not its generated parameter.
  std::vector<std::string> fields;
  Access access = Access::Read;
  // The database's index version the plan was made under.
  uint64_t stamp = 0;
  // What was planned: the normalised text when the literals became
  // parameters, else the text as sent.
  std::string text;
  // Whether the plan came from the cache.
  bool cached = false;
};

// The role may not run what the plan does.
struct RoleRefusal {
  std::string_view message;
};

using PrepareFailure = std::variant<cypher::QueryError, RoleRefusal>;

// Where a statement is planned: `graph` (the database's unregistered view,
// or an explicit transaction's graph once it has one), the index version
// `stamp` the caller read from the database before planning, and the
// database's plan cache, or none (inside an explicit transaction, whose own
// graph the cache's plans do not follow).
struct PlanTarget {
  const core::graph::GraphAccess& graph;
  uint64_t stamp = 0;
  registry::SharedQueryCache* cache = nullptr;
};

// Prepares `text` with `params` for `role` (none: no user, nothing is
// refused). With a cache, the literals become parameters first and the
// plan is looked up under the normalised text (CALL statements and index
// creation and removal are always planned afresh and never kept). The
// engine's error (parsing, checking, planning), or the role's refusal of
// the plan's access, or the prepared statement. The calling thread's
// deadline and procedure registry apply.
[[nodiscard]] std::expected<PreparedStatement, PrepareFailure> prepare(const PlanTarget& target,
                                                                       std::string_view text,
                                                                       cypher::ValueMap params,
                                                                       std::optional<auth::Role> role);

// After the caller began the transaction `prepared` runs in (the writer,
// or an explicit transaction's graph): when the index version moved since
// it was planned, plans its text again against `graph`, so the index
// choices are those of the state it reads and changes. The engine's error
// of that planning, else nothing.
[[nodiscard]] cypher::QueryExpected<void> replan_if_stale(PreparedStatement& prepared,
                                                          core::tx::TxManager& manager,
                                                          const core::graph::GraphAccess& graph);

// `result_columns` (a run's own columns) with each column the plan names
// as the client wrote it (PreparedStatement::fields).
[[nodiscard]] std::vector<std::string> client_columns(const PreparedStatement& prepared,
                                                      std::vector<std::string> result_columns);

// After a statement ran on `entry`: a schema change its counters show
// empties the database's plan cache.
void forget_plans_after(registry::DatabaseEntry& entry, const cypher::executor::QueryStats& stats);

}  // namespace server::statement
