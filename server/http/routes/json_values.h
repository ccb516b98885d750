#pragma once

// The JSON form of query values, shared by the query endpoint and the
// WebSocket session, and query parameters read from JSON.
//
// Values to JSON (written through the one JSON writer, keys in byte order):
//   null, booleans, integers, strings, lists as arrays, maps as objects;
//   floats in shortest form, NaN and infinities as null;
//   a node {"_type":"node","id","labels","properties"};
//   a relationship {"_type":"edge","id","properties","source","target","type"};
//   references {"_type":"node_ref","id"} and {"_type":"edge_ref","id"};
//   a path {"_type":"path","edges","nodes"}, its elements as values;
//   temporal values as their text ("2024-01-31", "P1DT2H").
// Stored properties (of nodes and relationships) differ: bytes are arrays of
// integers, datetimes {"datetime_ms"}, durations {"duration_ms"}, points
// {"srid","x","y"(,"z")}, vectors arrays of their floats widened to doubles;
// a temporal value stored as tagged text shows as its value's text
// ("1990-05-01"), without the storage tag; other text stays as it is.
//
// JSON to values: numbers within the signed 64-bit range are integers,
// larger unsigned ones (which json_to_params refuses) and all others
// floats; objects are maps, whatever
// members they have ("_type" included); strings stay strings.
//
// Values nest without bound: the writers walk with a stack of their own.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "core/format/json_writer.h"
#include "core/property_value.h"
#include "cypher/cypher_value.h"
#include "cypher/value_map.h"

namespace server::http::routes {

void cypher_value_to_json(core::format::JsonWriter& out, const cypher::CypherValue& value);
// At least as many bytes as cypher_value_to_json writes for `value` and a
// separator after it: a text as escaped (a byte past ASCII counted as a
// replacement character's three), 128 for any other scalar, a graph
// entity as written. Walks nested values with a stack.
[[nodiscard]] uint64_t json_text_bound(const cypher::CypherValue& value);
void property_value_to_json(core::format::JsonWriter& out, const core::PropertyValue& value);

// `json` is nested no deeper than the JSON reader admits (json_parse.h).
[[nodiscard]] cypher::CypherValue json_to_cypher_value(const boost::json::value& json);

// The members of a non-empty object as named parameters; anything else
// (null, a scalar, an array, an empty object) gives none. A member that
// holds an integer past the 64-bit signed range, at any depth, is refused:
// "parameter '{}' holds the integer {}, past the 64-bit signed range".
[[nodiscard]] std::expected<cypher::ValueMap, std::string> json_to_params(const boost::json::value& json);

}  // namespace server::http::routes
