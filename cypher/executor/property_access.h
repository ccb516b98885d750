#pragma once

// Property access by name on values that are not resolved through the graph
// first: map entries, the stored properties carried by full Node and Edge
// values, and the components of temporal values (cypher/temporal/
// components.h). Node and relationship references are the caller's to
// resolve (their properties live in the graph).

#include <string_view>

#include "cypher/cypher_value.h"

namespace cypher::executor {

// A copy of the map entry, the converted stored property of a Node or Edge,
// or the temporal component named `key` (matched case-sensitively); Null
// for a key the value does not have and for every other kind of value
// (Null, numbers, strings, lists, references, paths). Never fails.
[[nodiscard]] CypherValue temporal_property(const CypherValue& value, std::string_view key);

}  // namespace cypher::executor
