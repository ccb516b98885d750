#pragma once

// How a failed request is told to a Bolt client: a status code from
// status_codes.h and a message. A query-engine error becomes a ServerError
// that keeps the error's kind (engine_error_message), and the kind alone
// picks the code (classify_engine_error, through cypher::kind_info): the
// message text is never searched. All functions are pure.

#include <string>
#include <string_view>

#include "cypher/query_error.h"
#include "server/server_error.h"

namespace server::connection::bolt_status {

// The engine's error as the server carries it: a syntax error as SyntaxError
// with "at position {}: {}" (position first), a type error as TypeError, a
// semantic error as SemanticError, a runtime error as Query, a storage error
// as Graph with the storage error's text; each keeps the error's kind.
[[nodiscard]] ServerError engine_error_message(cypher::QueryError error);

struct Classified {
  std::string_view code;  // one of status_codes::kAll
  std::string message;

  friend bool operator==(const Classified&, const Classified&) = default;
};

// The code and message of a FAILURE for `error`. For the five query
// variants the code is the kind's and the message the payload alone, without
// its prefix; Protocol is "Neo.ClientError.Request.Invalid" with its message;
// any other variant "Neo.DatabaseError.General.UnknownError" with its whole
// display text.
[[nodiscard]] Classified classify_engine_error(const ServerError& error);

}  // namespace server::connection::bolt_status
