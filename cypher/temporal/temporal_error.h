#pragma once

// The failures of the temporal operations. All are type errors by text
// ("type error: invalid date"); the kind tells a client more: an argument of
// a kind the operation does not take, a value of the right kind that is
// refused (malformed text, a date that does not exist, an unknown zone), or a
// result past the supported dates.

#include <string>

#include "cypher/query_error.h"

namespace cypher::temporal {

[[nodiscard]] inline QueryError mistyped(std::string message) { return QueryError::type(std::move(message)); }

[[nodiscard]] inline QueryError refused(std::string message) {
  return QueryError::type(std::move(message)).with_kind(QueryError::Kind::Argument);
}

[[nodiscard]] inline QueryError out_of_range(std::string message) {
  return QueryError::type(std::move(message)).with_kind(QueryError::Kind::Arithmetic);
}

}  // namespace cypher::temporal
