#pragma once

// Every rule of the semantic checks fails with a syntax QueryError at
// position 0: clients see "syntax error at position 0: <message>".

#include <string>

#include "cypher/executor/query_error.h"

namespace cypher::semantic {

using executor::QueryError;
using executor::QueryExpected;

[[nodiscard]] inline QueryError semantic_error(std::string message) {
  return QueryError::syntax(std::move(message), 0);
}

[[nodiscard]] inline std::unexpected<QueryError> fail(std::string message) {
  return std::unexpected(semantic_error(std::move(message)));
}

}  // namespace cypher::semantic
