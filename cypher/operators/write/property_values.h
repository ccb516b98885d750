#pragma once

// From runtime values to stored properties: what CREATE, MERGE and SET hand
// to the graph. The store has no temporal kinds on this path: a temporal
// value is stored as a string made of a kind tag ("__cypher_date:", ...) and
// the value's canonical text (temporal/text_form.h), which
// stored_values::from_property reads back into the same value.
//
// Nothing here writes to the graph or counts an update.

#include <optional>

#include "core/graph/graph_access.h"
#include "core/property_value.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/eval/resolved_slots.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::operators::write {

// Whether `value` can be stored: null, scalars, temporal values, and lists
// of storable values. Maps, entities and paths cannot, nor lists nested
// deeper than the store keeps (core::graph::CompactProps::kMaxNesting).
[[nodiscard]] bool is_storable_value(const CypherValue& value);

// The stored form of `value`; none when it cannot be stored (an entity or a
// path, at any depth, or nesting deeper than the store keeps). Lists and
// maps convert element by element; a nested map keeps its null entries.
[[nodiscard]] std::optional<core::PropertyValue> value_to_property(const CypherValue& value);

// The property map of `value`: a map's entries without its null ones; a
// full node's or relationship's own properties. An entry that cannot be
// stored (an entity or a path at any depth) fails with the type error
// "InvalidPropertyType", as SET of one property does. Any other value (null included) fails with
// the type error "expected map for properties, got {}" (the value's type
// name). A value nested deeper than the store keeps fails with a type error
// too, rather than being stored as null.
[[nodiscard]] QueryExpected<core::PropertyMap> value_to_property_map(const CypherValue& value);

// One value of a property map as value_to_property_map stores it: the
// stored form, or the type error for a value that cannot be stored or is
// nested deeper than the store keeps.
[[nodiscard]] QueryExpected<core::PropertyValue> value_to_map_entry(const CypherValue& value);

// value_to_property_map of `expr` evaluated against `row`; the evaluation's
// error is returned unchanged.
[[nodiscard]] QueryExpected<core::PropertyMap> eval_property_map(const ast::Expr& expr,
                                                                 const frame::Frame& row,
                                                                 const core::graph::GraphAccess& graph,
                                                                 const frame::FrameLayout& layout);
// The same with the map's variables read through `slots`, resolved for
// `expr` and `layout`.
[[nodiscard]] QueryExpected<core::PropertyMap> eval_property_map(const ast::Expr& expr,
                                                                 const frame::Frame& row,
                                                                 const core::graph::GraphAccess& graph,
                                                                 const frame::FrameLayout& layout,
                                                                 const eval::ResolvedSlots& slots);

}  // namespace cypher::operators::write
