#pragma once

// Every rule of the semantic checks fails with a syntax QueryError at
// position 0 (clients see "syntax error at position 0: <message>") of kind
// Semantic, so servers answer it as a semantic error.

#include <string>

#include "cypher/query_error.h"

namespace cypher::semantic {

[[nodiscard]] inline QueryError semantic_error(std::string message) {
  return QueryError::syntax(std::move(message), 0).with_kind(QueryError::Kind::Semantic);
}

[[nodiscard]] inline std::unexpected<QueryError> fail(std::string message) {
  return std::unexpected(semantic_error(std::move(message)));
}

}  // namespace cypher::semantic
