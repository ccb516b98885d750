#pragma once

// Property access by name on values that are not resolved through the graph
// first: map entries, the stored properties carried by full Node and Edge
// values, and the components of temporal values (cypher/temporal/
// components.h). Node and relationship references are the caller's to
// resolve (their properties live in the graph).

#include <string_view>

#include "core/graph/graph_access.h"
#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::eval {

// A copy of the map entry, the converted stored property of a Node or Edge,
// or the temporal component named `key` (matched case-sensitively); Null
// for a key the value does not have and for every other kind of value
// (Null, numbers, strings, lists, references, paths). Never fails.
[[nodiscard]] CypherValue temporal_property(const CypherValue& value, std::string_view key);

// The stored property `key` of the entity a NodeRef or EdgeRef names, read
// through the graph: Null when it has none. Any failed read is the error
// deleted_entity_access() (the graph's own error is dropped). Precondition:
// `ref` is a NodeRef or an EdgeRef.
[[nodiscard]] QueryExpected<CypherValue> reference_property(const CypherValue& ref, std::string_view key,
                                                            const core::graph::GraphAccess& graph);

// The semantic error "deleted entity access" (kind EntityNotFound): a
// property asked of a node or relationship the graph no longer holds.
[[nodiscard]] QueryError deleted_entity_access();

}  // namespace cypher::eval
