#pragma once

// From the stored form to runtime values: one stored property, a stored node
// or relationship record, and a node or relationship reference read through
// the graph. Conversions never fail; the graph is only read, through the
// query's handle, so they see the snapshot of the running transaction.
//
// Rows carry references (NodeRef, EdgeRef); full Node and Edge values, with
// their properties in stored form, are built only where a value leaves the
// engine or enters a function.

#include "core/graph/graph_access.h"
#include "core/graph/records.h"
#include "core/property_value.h"
#include "cypher/cypher_value.h"

namespace cypher::stored_values {

// A new value for a stored property: Bytes become a list of integers 0-255,
// DateTime and Duration numbers integers, points maps of their coordinates
// ("x", "y", "z"; the srid is dropped), vectors lists of floats. A string
// made of a temporal tag ("__cypher_date:", "__cypher_localtime:",
// "__cypher_time:", "__cypher_localdatetime:", "__cypher_datetime:",
// "__cypher_duration:", matched case-sensitively in that order) and the
// value's text becomes that temporal value; when the text does not parse,
// the whole string, tag included, stays a string.
[[nodiscard]] CypherValue from_property(const core::PropertyValue& value);

// What every temporal tag begins with: a stored string without it is
// always read back as that same string.
inline constexpr std::string_view kTemporalTagPrefix = "__cypher_";

// A full Node: label names in stored order, and the decoded property list
// ordered by name (of two entries with one key the later wins; decoding
// stops quietly at a damaged entry).
[[nodiscard]] CypherValue node_to_value(const core::graph::NodeRecord& record,
                                        const core::graph::GraphAccess& graph);
// A full Edge with its type name and decoded properties.
[[nodiscard]] CypherValue edge_to_value(const core::graph::EdgeRecord& record,
                                        const core::graph::GraphAccess& graph);

// The full value of a reference. A NodeRef whose node the graph cannot read
// becomes Null; an EdgeRef whose relationship it cannot read becomes an Edge
// built from the reference (its type name, no properties). Every other value
// is returned unchanged: references nested in lists, maps or paths stay
// references.
[[nodiscard]] CypherValue materialize(CypherValue value, const core::graph::GraphAccess& graph);
// materialize() of each element, in place.
void materialize_list(std::span<CypherValue> values, const core::graph::GraphAccess& graph);

}  // namespace cypher::stored_values
