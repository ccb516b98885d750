/*
 * Answers the Cypher functions that look inside one node, relationship or map, using just what the
 * value itself carries. The dispatcher at the end picks a helper by enum value, and the helper
 * gives null for null, a result for the kinds it supports and an error for the rest. Errors come
 * in two sorts: a type error for an argument of the wrong kind, and an internal error for a bare
 * reference that lacks the names or properties asked for. keys and properties reach stored
 * properties through one shared lookup, so nodes and relationships follow the same path.
 */
#include "cypher/functions/entity_functions.h"

#include <string>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::functions {

namespace {

using Kind = CypherValue::Kind;

// `text` is the full requirement, such as "labels() requires a node"; the kind actually received
// is appended to it.
QueryError kind_error(const char* text, const CypherValue& value) {
  return QueryError::type(fmt::format("{}, got {}", text, value.type_name()));
}

// A reference reaches the library only when a caller skipped turning it into
// the full value; what it lacks (names, properties) needs the graph.
QueryError needs_graph(const char* function) {
  // The kind is changed to Internal because the query's argument is of a valid kind and the caller
  // passed it in the wrong form.
  return QueryError::runtime(
             fmt::format("{}() needs the full node or relationship, not a reference", function))
      .with_kind(QueryError::Kind::Internal);
}

// Unlike type, labels, keys and properties, this can answer for references as well as for full
// values.
QueryExpected<CypherValue> id(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::Node:
      return CypherValue(static_cast<int64_t>(value.as_node().id.value));
    case Kind::Edge:
      return CypherValue(static_cast<int64_t>(value.as_edge().id.value));
    // The id is all a reference is.
    case Kind::NodeRef:
      return CypherValue(static_cast<int64_t>(value.as_node_ref().value));
    case Kind::EdgeRef:
      return CypherValue(static_cast<int64_t>(value.as_edge_ref().id.value));
    default:
      return std::unexpected(kind_error("id() requires a node or relationship", value));
  }
}

// A node or node reference gets the type error, not the internal one: loading it from the graph
// would still not make it a relationship.
QueryExpected<CypherValue> type(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  if (value.kind() == Kind::Edge) return CypherValue(value.as_edge().edge_type);
  if (value.kind() == Kind::EdgeRef) return std::unexpected(needs_graph("type"));
  return std::unexpected(kind_error("type() requires a relationship", value));
}

QueryExpected<CypherValue> labels(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  // This test has to come before the next one, which would report a node reference as an argument
  // of the wrong kind.
  if (value.kind() == Kind::NodeRef) return std::unexpected(needs_graph("labels"));
  if (value.kind() != Kind::Node) return std::unexpected(kind_error("labels() requires a node", value));
  CypherList names;
  names.reserve(value.as_node().labels.size());
  for (const std::string& label : value.as_node().labels) names.emplace_back(label);
  return CypherValue(std::move(names));
}

// The stored properties of a full node or relationship; null for any other
// kind.
const core::PropertyMap* entity_properties(const CypherValue& value) {
  if (value.kind() == Kind::Node) return &value.as_node().properties;
  if (value.kind() == Kind::Edge) return &value.as_edge().properties;
  return nullptr;
}

QueryExpected<CypherValue> keys(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  CypherList names;
  if (value.kind() == Kind::Map) {
    names.reserve(value.as_map().size());
    for (const auto& [key, _] : value.as_map()) names.emplace_back(key);
    return CypherValue(std::move(names));
  }
  // A null pointer means another kind of value, not an entity without properties; a node with no
  // properties gets an empty list here.
  if (const core::PropertyMap* properties = entity_properties(value)) {
    names.reserve(properties->size());
    for (const auto& [key, _] : *properties) names.emplace_back(key);
    return CypherValue(std::move(names));
  }
  if (value.kind() == Kind::NodeRef || value.kind() == Kind::EdgeRef)
    return std::unexpected(needs_graph("keys"));
  return std::unexpected(kind_error("keys() requires a node, relationship, or map", value));
}

QueryExpected<CypherValue> properties(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  // A map already is its own set of properties, so it is returned unchanged.
  if (value.kind() == Kind::Map) return value;
  if (const core::PropertyMap* properties = entity_properties(value)) {
    // Stored order is key order, so the pairs go into the map as they come.
    std::vector<CypherMap::Entry> entries;
    entries.reserve(properties->size());
    for (const auto& [key, stored] : *properties)
      entries.emplace_back(key, stored_values::from_property(stored));
    return CypherValue(CypherMap(std::move(entries)));
  }
  if (value.kind() == Kind::NodeRef || value.kind() == Kind::EdgeRef)
    return std::unexpected(needs_graph("properties"));
  return std::unexpected(kind_error("properties() requires a node, relationship, or map", value));
}

// The evaluator answers startNode and endNode of a relationship before the
// call; answering them here too keeps a direct caller from a false error.
QueryExpected<CypherValue> endpoint(const CypherValue& value, bool start) {
  if (value.is_null()) return CypherValue();
  if (value.kind() == Kind::Edge) return CypherValue(start ? value.as_edge().source : value.as_edge().target);
  if (value.kind() == Kind::EdgeRef)
    return CypherValue(start ? value.as_edge_ref().source : value.as_edge_ref().target);
  // `start` also chooses the function name in the message, since both functions share this helper.
  return std::unexpected(
      kind_error(start ? "startNode() requires a relationship" : "endNode() requires a relationship", value));
}

}  // namespace

// Each case reads args[0] without looking at the size of the span, so at least one argument must
// be present.
QueryExpected<CypherValue> call_entity_function(EntityFunction function, std::span<const CypherValue> args) {
  switch (function) {
    case EntityFunction::Id:
      return id(args[0]);
    case EntityFunction::Type:
      return type(args[0]);
    case EntityFunction::Labels:
      return labels(args[0]);
    case EntityFunction::Keys:
      return keys(args[0]);
    case EntityFunction::Properties:
      return properties(args[0]);
    case EntityFunction::StartNode:
      return endpoint(args[0], true);
    case EntityFunction::EndNode:
      return endpoint(args[0], false);
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; only a
  // value outside the enum gets here.
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::functions
