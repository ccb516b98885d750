#include "cypher/functions/temporal_functions.h"

namespace cypher::functions {

QueryExpected<CypherValue> call_temporal(std::string_view, std::span<const CypherValue>) {
  return std::unexpected(QueryError::runtime("temporal functions are not available yet"));
}

}  // namespace cypher::functions
