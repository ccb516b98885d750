#include "server/bolt/session/bolt_status.h"

#include "core/util/overloaded.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session::bolt_status {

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
                        [&](const ServerError::Query& e) { return by_kind(e); },
                        [&](const ServerError::Graph& e) { return by_kind(e); },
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

bool has_diagnostic_record(uint8_t version_major, uint8_t version_minor) {
  return version_major > 5 || (version_major == 5 && version_minor >= 6);
}

bool has_neo4j_code(uint8_t version_major, uint8_t version_minor) {
  return version_major > 5 || (version_major == 5 && version_minor >= 7);
}

wire::BoltMap diagnostic_record(std::string_view severity, std::string_view classification) {
  return wire::BoltMap{
      {"OPERATION", ""},       {"OPERATION_CODE", "0"},
      {"CURRENT_SCHEMA", "/"}, {"_status_parameters", wire::BoltMap{}},
      {"_severity", severity}, {"_classification", classification},
  };
}

wire::BoltResponse failure(uint8_t version_major, uint8_t version_minor, std::string_view code,
                           std::string_view message) {
  wire::BoltMap metadata{{"code", code}, {"message", message}};
  if (has_diagnostic_record(version_major, version_minor)) {
    const bool transient = code.find("TransientError") != std::string_view::npos;
    const std::string_view classification = code.find("ClientError") != std::string_view::npos
                                                ? "CLIENT_ERROR"
                                            : transient ? "TRANSIENT_ERROR"
                                                        : "DATABASE_ERROR";
    metadata.emplace_back("diagnostic_record",
                          diagnostic_record(transient ? "WARNING" : "ERROR", classification));
  }
  if (has_neo4j_code(version_major, version_minor)) metadata.emplace_back("neo4j_code", code);
  return wire::BoltResponse(wire::BoltResponse::Failure{std::move(metadata)});
}

}  // namespace server::bolt::session::bolt_status
