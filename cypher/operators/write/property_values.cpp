/*
 * Turns runtime Cypher values into the property values and property maps that the graph stores.
 * One recursive conversion does the work and reports an outcome, which the entry points turn into
 * their own answers: an empty optional, or a type error whose text depends on the cause. A second
 * recursive check decides whether a value may be set as a single property, and it is stricter,
 * since it refuses maps that the conversion accepts. Depth starts at 0 for each property value, so
 * the map that holds an entity's properties does not count as a level.
 */
#include "cypher/operators/write/property_values.h"

#include <fmt/format.h>

#include "core/graph/compact_props.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/temporal/text_form.h"

namespace cypher::operators::write {

namespace {

using core::PropertyValue;

// Lists and maps deeper than the store keeps are refused here, which also
// bounds the recursion of the conversion.
constexpr int kMaxDepth = core::graph::CompactProps::kMaxNesting;

// Unstorable and TooDeep are kept apart because value_to_map_entry gives each its own error text;
// value_to_property folds both into nullopt.
enum class Outcome : uint8_t { Stored, Unstorable, TooDeep };

template <typename Payload>
PropertyValue tagged(std::string_view tag, const Payload& payload) {
  // The string starts as the tag and the payload's text is appended to it, so a date is stored as
  // "__cypher_date:" followed directly by its text.
  std::string text(tag);
  temporal::append_text(payload, text);
  return PropertyValue(std::move(text));
}

// `depth` counts the lists and maps around `value`.
Outcome convert(const CypherValue& value, int depth, PropertyValue& out) {
  using Kind = CypherValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      out = PropertyValue();
      return Outcome::Stored;
    case Kind::Bool:
      out = PropertyValue(value.as_bool());
      return Outcome::Stored;
    case Kind::Integer:
      out = PropertyValue(value.as_int());
      return Outcome::Stored;
    case Kind::Float:
      out = PropertyValue(value.as_float());
      return Outcome::Stored;
    case Kind::String:
      out = PropertyValue(value.as_string());
      return Outcome::Stored;
    case Kind::List: {
      // The test comes before the descent and counts the list itself, even an empty one. With a
      // limit of 2, [[1]] passes with its lists at depths 0 and 1, while [[[]]] fails at depth 2.
      if (depth >= kMaxDepth) return Outcome::TooDeep;
      core::PropertyList items;
      items.reserve(value.as_list().size());
      for (const CypherValue& item : value.as_list()) {
        PropertyValue converted;
        // The first item that fails ends the conversion, and its outcome passes unchanged through
        // the enclosing levels. `out` has not been assigned at that point, so callers must test
        // the outcome before they use it.
        if (const Outcome o = convert(item, depth + 1, converted); o != Outcome::Stored) return o;
        items.push_back(std::move(converted));
      }
      out = PropertyValue(std::move(items));
      return Outcome::Stored;
    }
    case Kind::Map: {
      if (depth >= kMaxDepth) return Outcome::TooDeep;
      std::vector<core::PropertyMap::Entry> entries;
      entries.reserve(value.as_map().size());
      for (const auto& [key, item] : value.as_map()) {
        PropertyValue converted;
        if (const Outcome o = convert(item, depth + 1, converted); o != Outcome::Stored) return o;
        entries.emplace_back(key, std::move(converted));
      }
      out = PropertyValue(core::PropertyMap(std::move(entries)));
      return Outcome::Stored;
    }
    case Kind::Node:
    case Kind::Edge:
    case Kind::NodeRef:
    case Kind::EdgeRef:
    case Kind::Path:
      // One entity or path inside a list or map makes the whole outer value unstorable; no partial
      // list is kept.
      return Outcome::Unstorable;
    case Kind::Date:
      out = tagged("__cypher_date:", value.as_date());
      return Outcome::Stored;
    case Kind::LocalTime:
      out = tagged("__cypher_localtime:", value.as_local_time());
      return Outcome::Stored;
    case Kind::Time:
      out = tagged("__cypher_time:", value.as_time());
      return Outcome::Stored;
    case Kind::LocalDateTime:
      out = tagged("__cypher_localdatetime:", value.as_local_datetime());
      return Outcome::Stored;
    case Kind::DateTime:
      out = tagged("__cypher_datetime:", value.as_datetime());
      return Outcome::Stored;
    case Kind::Duration:
      out = tagged("__cypher_duration:", value.as_duration());
      return Outcome::Stored;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators will point
  // here when a kind is added.
  VERIFY_NOT_REACHED();
}

// The depth rule must stay equal to the one in convert: SET of one property asks this check first
// and then verifies that value_to_property gave a value.
bool storable_at(const CypherValue& value, int depth) {
  using Kind = CypherValue::Kind;
  switch (value.kind()) {
    case Kind::List:
      if (depth >= kMaxDepth) return false;
      for (const CypherValue& item : value.as_list())
        if (!storable_at(item, depth + 1)) return false;
      return true;
    // A map is refused inside a list too: [{a: 1}] is false here, although convert would store it.
    case Kind::Map:
    case Kind::Node:
    case Kind::Edge:
    case Kind::NodeRef:
    case Kind::EdgeRef:
    case Kind::Path:
      return false;
    case Kind::Null:
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Float:
    case Kind::String:
    case Kind::Date:
    case Kind::LocalTime:
    case Kind::Time:
    case Kind::LocalDateTime:
    case Kind::DateTime:
    case Kind::Duration:
      return true;
  }
  VERIFY_NOT_REACHED();
}

QueryError too_deep() {
  return QueryError::type(fmt::format("property values may nest lists and maps at most {} deep", kMaxDepth));
}

core::PropertyMap copy_properties(const core::PropertyMap& properties) { return properties; }

}  // namespace

bool is_storable_value(const CypherValue& value) { return storable_at(value, 0); }

std::optional<PropertyValue> value_to_property(const CypherValue& value) {
  PropertyValue out;
  if (convert(value, 0, out) != Outcome::Stored) return std::nullopt;
  return out;
}

QueryExpected<core::PropertyMap> value_to_property_map(const CypherValue& value) {
  // An entity's properties are already in stored form, so they are copied without conversion. Only
  // full entities match: a NodeRef or EdgeRef falls through to the type error, so the caller must
  // read the entity first, as SET v = expr does.
  if (value.kind() == CypherValue::Kind::Node) return copy_properties(value.as_node().properties);
  if (value.kind() == CypherValue::Kind::Edge) return copy_properties(value.as_edge().properties);
  if (value.kind() != CypherValue::Kind::Map)
    return std::unexpected(
        QueryError::type(fmt::format("expected map for properties, got {}", value.type_name())));
  std::vector<core::PropertyMap::Entry> entries;
  entries.reserve(value.as_map().size());
  for (const auto& [key, item] : value.as_map()) {
    // Nulls are dropped at this level only: {a: null, b: {c: null}} gives the single entry b,
    // whose map still holds c.
    if (item.is_null()) continue;
    entries.emplace_back(key, TRY(value_to_map_entry(item)));
  }
  return core::PropertyMap(std::move(entries));
}

// A null converts to a stored null rather than an error, so callers for whom null means absence or
// removal must test for it before calling.
QueryExpected<PropertyValue> value_to_map_entry(const CypherValue& value) {
  PropertyValue converted;
  switch (convert(value, 0, converted)) {
    case Outcome::Stored:
      return converted;
    case Outcome::Unstorable:
      return std::unexpected(QueryError::type("InvalidPropertyType"));
    case Outcome::TooDeep:
      return std::unexpected(too_deep());
  }
  VERIFY_NOT_REACHED();
}

QueryExpected<core::PropertyMap> eval_property_map(const ast::Expr& expr, const frame::Frame& row,
                                                   const core::graph::GraphAccess& graph,
                                                   const frame::FrameLayout& layout) {
  const CypherValue value = TRY(eval::eval_expr(expr, row, graph, layout));
  return value_to_property_map(value);
}

QueryExpected<core::PropertyMap> eval_property_map(const ast::Expr& expr, const frame::Frame& row,
                                                   const core::graph::GraphAccess& graph,
                                                   const frame::FrameLayout& layout,
                                                   const eval::ResolvedSlots& slots) {
  const CypherValue value = TRY(eval::eval_expr(expr, row, graph, layout, slots));
  return value_to_property_map(value);
}

}  // namespace cypher::operators::write
