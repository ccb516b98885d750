/*
 * Answers a property name according to where the value's data lives. temporal_property reads what
 * the value itself carries, while reference_property asks the graph. Both convert stored
 * properties with stored_values::from_property and answer Null for a missing key, but only the
 * graph path can fail.
 */
#include "cypher/eval/property_access.h"

#include "core/util/overloaded.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/temporal/components.h"

namespace cypher::eval {

namespace {

CypherValue stored(const core::PropertyMap& properties, std::string_view key) {
  // A missing key comes back as a null pointer and becomes Null, not an error.
  const core::PropertyValue* v = properties.find(key);
  return v ? stored_values::from_property(*v) : CypherValue();
}

CypherValue or_null(std::optional<CypherValue> v) { return v ? std::move(*v) : CypherValue(); }

}  // namespace

CypherValue temporal_property(const CypherValue& value, std::string_view key) {
  using namespace temporal;
  // No arm is a catch-all: kinds without properties are listed one by one, so a new kind of value
  // needs its own arm here.
  return value.visit(core::util::Overloaded{
      [&](const CypherMap& m) {
        const CypherValue* v = m.find(key);
        return v ? *v : CypherValue();
      },
      [&](const CypherNode& n) { return stored(n.properties, key); },
      [&](const CypherEdge& e) { return stored(e.properties, key); },
      [&](CypherDate d) { return or_null(date_component(d.date, key)); },
      [&](CypherLocalTime t) { return or_null(time_component(t.nanos, key)); },
      [&](CypherTime t) { return or_null(time_offset_component(t.nanos, t.offset_secs, key)); },
      [&](const CypherLocalDateTime& t) { return or_null(component(t, key)); },
      [&](const CypherDateTime& t) { return or_null(component(t, key)); },
      [&](CypherDuration d) { return or_null(component(d, key)); },
      [](std::monostate) { return CypherValue(); },
      [](bool) { return CypherValue(); },
      [](int64_t) { return CypherValue(); },
      [](double) { return CypherValue(); },
      [](std::string_view) { return CypherValue(); },
      [](const CypherList&) { return CypherValue(); },
      [](core::NodeId) { return CypherValue(); },
      [](CypherEdgeRef) { return CypherValue(); },
      [](const CypherPath&) { return CypherValue(); },
  });
}

QueryExpected<CypherValue> reference_property(const CypherValue& ref, std::string_view key,
                                              const core::graph::GraphAccess& graph) {
  // Whatever is not a NodeRef is read as an edge reference, so the caller must have checked the
  // kind.
  auto read = ref.kind() == CypherValue::Kind::NodeRef ? graph.node_property(ref.as_node_ref(), key)
                                                       : graph.edge_property(ref.as_edge_ref().id, key);
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the property exists. Testing the outer one first keeps a failed read apart from a plain Null.
  if (!read) return std::unexpected(deleted_entity_access());
  return *read ? stored_values::from_property(**read) : CypherValue();
}

QueryError deleted_entity_access() {
  return QueryError::semantic("deleted entity access").with_kind(QueryError::Kind::EntityNotFound);
}

}  // namespace cypher::eval
