#pragma once

// How a query's value meets a property index. The index orders Int and
// Float by exact value and tells 0 from -0.0, while the query's equality
// compares an integer with a float as a double (so 2^53 + 1 = 2^53 * 1.0
// and 0 = -0.0), and a stored temporal value is a tagged text in the index:
// so only some values have an index key that stands for equality.

#include <optional>

#include "core/graph/index_key.h"
#include "cypher/cypher_value.h"

namespace cypher::stored_values {

// The key under which an index lists exactly the stored values equal to
// `value` by the query's equality: booleans, strings other than temporal
// tags, integers and floats other than zero and NaN whose magnitude leaves
// their float form exact (at most 2^53; a float below it). None for every
// other value, which only a scan answers.
[[nodiscard]] std::optional<core::graph::IndexKey> equality_index_key(const CypherValue& value);

// The key of a boolean, number or string for narrowing an index range; the
// query's own comparison must still judge each value found. None for every
// other kind.
[[nodiscard]] std::optional<core::graph::IndexKey> ordering_index_key(const CypherValue& value);

}  // namespace cypher::stored_values
