#pragma once

// The functions over nodes, relationships and maps: id, type, labels, keys,
// properties, startNode and endNode. They take full Node and Edge values and
// never read the graph.

#include <cstdint>
#include <span>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

enum class EntityFunction : uint8_t {
  Id,
  Type,
  Labels,
  Keys,
  Properties,
  StartNode,
  EndNode,
};

// Runs `function` over the evaluated arguments. Precondition: the argument
// count of a fixed-arity function was checked (check_arity).
[[nodiscard]] QueryExpected<CypherValue> call_entity_function(EntityFunction function,
                                                              std::span<const CypherValue> args);

}  // namespace cypher::functions
