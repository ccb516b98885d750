#pragma once

// The text form of result values, as clients read it where a value is shown
// as text (the HTTP value mapping of the temporal kinds, and every value
// nested in a list, map, node, relationship or path):
//
//   null, true, 42, 1.0, 0.1, NaN, inf, "text" (quotes, nothing escaped),
//   [1, null], {a: 1, b: "x"} (keys in byte order, unquoted),
//   (id=7:Person:Admin {age: 3, rank: 1}), (id=7) for a reference,
//   [id=5:KNOWS 1->2 {since: 2020}], [id=5:etype#3 1->2] for a reference,
//   <(id=1)-[id=5:KNOWS 1->2]-(id=2)>, and the temporal kinds in their
//   ISO-like texts (2024-01-31, 12:30, 12:30:15.5+01:00, P1DT2H, PT0S).
//
// Floats: an integral finite value has exactly one fractional digit (3.0,
// -0.0, 1000000000000000000000.0); any other takes the shortest digits that
// read back as the same number, never an exponent.
//
// Values nest without bound; the walk keeps its own stack.

#include <string>

#include "cypher/cypher_value.h"

namespace cypher::executor {

void append_value_text(std::string& out, const CypherValue& value);
[[nodiscard]] std::string value_text(const CypherValue& value);

// The float form above, alone.
[[nodiscard]] std::string float_text(double value);

}  // namespace cypher::executor
