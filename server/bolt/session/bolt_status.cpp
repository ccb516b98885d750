/*
 * Turns errors into the status codes, texts and failure metadata that a Bolt client receives. A
 * query error is first wrapped as a ServerError that keeps its kind and message, then reduced to a
 * status code and a text; the failure response is built from such a pair and the protocol version.
 * Some decisions rest on the wording of the message, so it has to reach classification unaltered.
 * The functions share no mutable state: the reference texts are built on first use and then only
 * read.
 */
#include "server/bolt/session/bolt_status.h"

#include <utility>

#include <fmt/format.h>

#include "core/tx/writer_wait.h"
#include "core/util/overloaded.h"
#include "cypher/frame/cancel_token.h"
#include "cypher/frame/query_context.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session::bolt_status {

// The payload's alternative picks the ServerError wrapper, while kind and text are carried over as
// they are, because classify_engine_error needs both later. The visitor has no catch-all, so a new
// alternative in the payload stops compilation here until it is given a wrapper.
ServerError engine_error_message(cypher::QueryError error) {
  using cypher::QueryError;
  const QueryError::Kind kind = error.kind();
  std::string message = error.inner_message();
  return std::visit(core::util::Overloaded{
                        [&](const QueryError::Syntax&) {
                          return ServerError(ServerError::SyntaxError{message, kind});
                        },
                        [&](const QueryError::Type&) {
                          return ServerError(ServerError::TypeError{message, kind});
                        },
                        [&](const QueryError::Semantic&) {
                          return ServerError(ServerError::SemanticError{message, kind});
                        },
                        [&](const QueryError::Runtime&) {
                          return ServerError(ServerError::Query{message, kind});
                        },
                        [&](const QueryError::Graph&) {
                          return ServerError(ServerError::Graph{message, kind});
                        },
                    },
                    error.payload());
}

namespace {

// Takes the text from the function that builds the cancellation error instead of repeating it, so
// the comparison in classify_engine_error follows a change of wording.
const std::string& shutdown_message() {
  static const std::string text =
      cypher::frame::cancelled_error(cypher::frame::CancelReason::ShuttingDown).inner_message();
  return text;
}

}  // namespace

// Works on the result of classification, which keeps the message of a timeout as it was. The code
// alone doesn't decide: the text must also equal that of the query timeout error, in full.
bool is_query_deadline(const Classified& c) {
  static const std::string text = cypher::frame::query_timeout_error().inner_message();
  return c.code == statement::status_codes::kTransactionTimedOut && c.message == text;
}

// By default the kind selects the code through kind_info, and the message passes unchanged. The
// special cases must be tested before by_kind, which would give them the code of the kind they
// share with other errors.
Classified classify_engine_error(const ServerError& error) {
  const auto by_kind = [](const auto& e) {
    return Classified{cypher::kind_info(e.kind).status_code, e.message};
  };
  return std::visit(core::util::Overloaded{
                        [&](const ServerError::Protocol& e) {
                          return Classified{statement::status_codes::kRequestInvalid, e.message};
                        },
                        [&](const ServerError::SyntaxError& e) { return by_kind(e); },
                        [&](const ServerError::TypeError& e) { return by_kind(e); },
                        [&](const ServerError::SemanticError& e) { return by_kind(e); },
                        [&](const ServerError::Query& e) {
                          // Stopped by the server's stop, not by its time:
                          // the refusal the stop gives new work.
                          if (e.kind == cypher::QueryError::Kind::Timeout && e.message == shutdown_message())
                            return Classified{statement::status_codes::kDatabaseUnavailable, e.message};
                          return by_kind(e);
                        },
                        [&](const ServerError::Graph& e) {
                          // A writer's bounded wait that ran out is a lock
                          // wait, not the conflict its kind shares.
                          if (const size_t at = e.message.find(core::tx::kWriterWaitText);
                              e.kind == cypher::QueryError::Kind::Conflict && at != std::string::npos)
                            return Classified{
                                statement::status_codes::kLockAcquisitionTimeout,
                                fmt::format("lock wait timed out: another transaction kept the database "
                                            "for writing longer than {}",
                                            e.message.substr(at + core::tx::kWriterWaitText.size()))};
                          return by_kind(e);
                        },
                        [&](const ServerError::Io&) {
                          return Classified{statement::status_codes::kUnknownError, error.message()};
                        },
                        [&](const ServerError::PackStream&) {
                          return Classified{statement::status_codes::kUnknownError, error.message()};
                        },
                        [&](const ServerError::Handshake&) {
                          return Classified{statement::status_codes::kUnknownError, error.message()};
                        },
                        [&](const ServerError::ConnectionClosed&) {
                          return Classified{statement::status_codes::kUnknownError, error.message()};
                        },
                    },
                    error.payload());
}

// The major version is compared first, so 5.5 gives false, 5.6 gives true, and 6.0 gives true
// although its minor number is below 6.
bool has_diagnostic_record(uint8_t version_major, uint8_t version_minor) {
  return version_major > 5 || (version_major == 5 && version_minor >= 6);
}

// Starts one minor version after has_diagnostic_record, so 5.6 gets the record without the entries
// guarded here.
bool has_neo4j_code(uint8_t version_major, uint8_t version_minor) {
  return version_major > 5 || (version_major == 5 && version_minor >= 7);
}

// Codes are matched whole, not by prefix, and one that isn't listed gets the general status at the
// end. The returned view refers to a string literal, so it doesn't depend on the lifetime of the
// argument.
std::string_view gql_status(std::string_view code) {
  namespace codes = statement::status_codes;
  // Classes of the standard: 42 syntax error or access rule violation, 22
  // data exception, 25 invalid transaction state.
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {codes::kSyntaxError, "42001"},  // invalid syntax
      {codes::kSemanticError, "42000"},
      {codes::kParameterMissing, "42000"},
      {codes::kEntityNotFound, "42000"},
      {codes::kForbidden, "42NFF"},
      {codes::kUnauthorized, "42NFF"},
      {codes::kTypeError, "22G03"},   // invalid value type
      {codes::kAccessMode, "25G03"},  // read-only transaction
      {codes::kForbiddenDueToTransactionType, "25000"},
  };
  for (const auto& [known, status] : kKnown)
    if (known == code) return status;
  return "50N42";  // general processing exception
}

// Only severity and classification vary with the error; the other entries are constant, and the
// status parameters are an empty map.
wire::BoltMap diagnostic_record(std::string_view severity, std::string_view classification) {
  return wire::BoltMap{
      {"OPERATION", ""},       {"OPERATION_CODE", "0"},
      {"CURRENT_SCHEMA", "/"}, {"_status_parameters", wire::BoltMap{}},
      {"_severity", severity}, {"_classification", classification},
  };
}

// Metadata grows with the version: 5.5 gets code and message, 5.6 also the diagnostic record, and
// 5.7 three entries more, with the first two still present.
wire::BoltResponse failure(uint8_t version_major, uint8_t version_minor, std::string_view code,
                           std::string_view message) {
  wire::BoltMap metadata{{"code", code}, {"message", message}};
  if (has_diagnostic_record(version_major, version_minor)) {
    const bool transient = code.find("TransientError") != std::string_view::npos;
    // Classification comes from a substring of the code: one containing "TransientError" gives
    // TRANSIENT_ERROR with severity WARNING, while one with neither substring falls to
    // DATABASE_ERROR with severity ERROR.
    const std::string_view classification = code.find("ClientError") != std::string_view::npos
                                                ? "CLIENT_ERROR"
                                            : transient ? "TRANSIENT_ERROR"
                                                        : "DATABASE_ERROR";
    metadata.emplace_back("diagnostic_record",
                          diagnostic_record(transient ? "WARNING" : "ERROR", classification));
  }
  if (has_neo4j_code(version_major, version_minor)) {
    // Drivers of these versions show "description" and put a text of their
    // own in place of the message when it or "gql_status" is missing.
    metadata.emplace_back("neo4j_code", code);
    metadata.emplace_back("gql_status", gql_status(code));
    metadata.emplace_back("description", message);
  }
  return wire::BoltResponse(wire::BoltResponse::Failure{std::move(metadata)});
}

}  // namespace server::bolt::session::bolt_status
