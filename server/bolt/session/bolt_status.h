#pragma once

// How a failed request is told to a Bolt client: a status code from
// statement/status_codes.h and a message. A query-engine error becomes a ServerError
// that keeps the error's kind (engine_error_message), and the kind picks
// the code (classify_engine_error, through cypher::kind_info). The one text
// read is the store's own for a writer's wait that ran out, which shares the
// conflict's kind but is told as a lock wait. failure() builds the answer with the
// metadata keys of the session's protocol version. All functions are pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "cypher/query_error.h"
#include "server/bolt/wire/bolt_response.h"
#include "server/bolt/wire/bolt_value.h"
#include "server/server_error.h"

namespace server::bolt::session::bolt_status {

// The engine's error as the server carries it: a syntax error as SyntaxError
// with "at position {}: {}" (position first), a type error as TypeError, a
// semantic error as SemanticError, a runtime error as Query, a storage error
// as Graph with the storage error's text; each keeps the error's kind.
[[nodiscard]] ServerError engine_error_message(cypher::QueryError error);

struct Classified {
  std::string_view code;  // one of statement::status_codes::kAll
  std::string message;

  friend bool operator==(const Classified&, const Classified&) = default;
};

// The code and message of a FAILURE for `error`. For the five query
// variants the code is the kind's and the message the payload alone, without
// its prefix, but for the writer's wait that ran out
// (core/tx/writer_wait.h): "Neo.TransientError.Transaction.LockAcquisitionTimeout",
// "lock wait timed out: another transaction kept the database for writing
// longer than {} ms", and a query stopped by the server's stop
// ("query cancelled: the server is shutting down"), which is
// "Neo.TransientError.General.DatabaseUnavailable". Protocol is "Neo.ClientError.Request.Invalid" with its
// message; any other variant "Neo.DatabaseError.General.UnknownError" with its whole display text.
[[nodiscard]] Classified classify_engine_error(const ServerError& error);

// Whether `c` is the query deadline's error (cypher::frame::
// query_timeout_error), which names the server's timeout setting.
[[nodiscard]] bool is_query_deadline(const Classified& c);

// Whether FAILURE metadata of a negotiated version carries
// "diagnostic_record" (5.6 on) and "neo4j_code" (5.7 on, where drivers read
// the code from it).
[[nodiscard]] bool has_diagnostic_record(uint8_t version_major, uint8_t version_minor);
[[nodiscard]] bool has_neo4j_code(uint8_t version_major, uint8_t version_minor);

// The six-key diagnostic map, keys in this order: "OPERATION" "",
// "OPERATION_CODE" "0", "CURRENT_SCHEMA" "/", "_status_parameters" {},
// "_severity", "_classification". Notifications carry it too, with their
// own severity and category.
[[nodiscard]] wire::BoltMap diagnostic_record(std::string_view severity, std::string_view classification);

// The five-character GQLSTATUS of a status code: the standard's class where
// the code has one (42xxx syntax, semantic and access errors, 22xxx data
// errors, 25xxx transaction state), else "50N42", a general processing
// error.
[[nodiscard]] std::string_view gql_status(std::string_view code);

// A FAILURE answer: "code" and "message" (copied as given, empty ones
// included), then from 5.6 "diagnostic_record" (severity "WARNING" for a
// code containing "TransientError", else "ERROR"; classification
// "CLIENT_ERROR", "TRANSIENT_ERROR" or "DATABASE_ERROR" by the code), then
// from 5.7 "neo4j_code" (the code again), "gql_status" and "description"
// (the message again).
[[nodiscard]] wire::BoltResponse failure(uint8_t version_major, uint8_t version_minor, std::string_view code,
                                         std::string_view message);

}  // namespace server::bolt::session::bolt_status
