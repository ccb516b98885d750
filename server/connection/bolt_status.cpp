/*
 * Translates failures in two steps: a query-engine error is first wrapped as a ServerError, then
 * any ServerError is reduced to a status code and a message. Both steps visit a variant payload,
 * and the error kind stored by the first step is what the second looks the code up by. Neither
 * visitor has a catch-all branch, so a new alternative in either variant fails to compile until it
 * is given a mapping.
 */
#include "server/connection/bolt_status.h"

#include "core/util/overloaded.h"
#include "server/connection/status_codes.h"

namespace server::connection::bolt_status {

ServerError engine_error_message(cypher::QueryError error) {
  using cypher::QueryError;
  // Kind and text are read once, before the visit, because the branches only choose the
  // ServerError alternative and ignore the payload's contents.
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
  // Works for any alternative that has both `kind` and `message`; the alternatives without a kind
  // need their own branches below.
  const auto by_kind = [](const auto& e) {
    return Classified{cypher::kind_info(e.kind).status_code, e.message};
  };
  return std::visit(core::util::Overloaded{
                        [&](const ServerError::Protocol& e) {
                          return Classified{status_codes::kRequestInvalid, e.message};
                        },
                        [&](const ServerError::SyntaxError& e) { return by_kind(e); },
                        [&](const ServerError::TypeError& e) { return by_kind(e); },
                        [&](const ServerError::SemanticError& e) { return by_kind(e); },
                        [&](const ServerError::Query& e) { return by_kind(e); },
                        [&](const ServerError::Graph& e) { return by_kind(e); },
                        [&](const ServerError::Io&) {
                          // The text comes from the whole error, not from the visited alternative,
                          // which is why the visitor captures `error`.
                          return Classified{status_codes::kUnknownError, error.message()};
                        },
                        [&](const ServerError::PackStream&) {
                          return Classified{status_codes::kUnknownError, error.message()};
                        },
                        [&](const ServerError::Handshake&) {
                          return Classified{status_codes::kUnknownError, error.message()};
                        },
                        [&](const ServerError::ConnectionClosed&) {
                          return Classified{status_codes::kUnknownError, error.message()};
                        },
                    },
                    error.payload());
}

}  // namespace server::connection::bolt_status
