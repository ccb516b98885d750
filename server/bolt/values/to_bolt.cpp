/*
 * Turns query results, and the stored properties inside them, into the value tree that a Bolt
 * connection encodes. to_bolt_value starts a recursive walk over lists and maps at depth 0; nodes,
 * relationships and paths go to builders that emit their fields by position and hand property maps
 * to property_map_to_bolt_value. The walk can fail, so errors travel up through TRY, while
 * property conversion returns a plain value. The major version goes along because it decides the
 * field count of graph structures and the form of vectors.
 */
#include "server/bolt/values/to_bolt.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "server/bolt/values/structure_tags.h"
#include "server/bolt/wire/decode.h"

namespace server::bolt::values {

namespace {

using cypher::CypherValue;
using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;
using Kind = cypher::CypherValue::Kind;

bool graph_ids(uint8_t major) { return major <= 5; }

std::string node_element_id(core::NodeId id) { return fmt::format("{}{}", kNodeElementPrefix, id.value); }
std::string edge_element_id(core::EdgeId id) {
  return fmt::format("{}{}", kRelationshipElementPrefix, id.value);
}

BoltValue id_value(uint64_t id) { return BoltValue(static_cast<int64_t>(id)); }

ServerError unsendable(std::string what) { return ServerError(ServerError::Query{std::move(what)}); }

// Fields are read by position: the integer id up to major 5, then labels, properties and element
// id, so a node has 4 fields there and 3 from major 6. Reordering the pushes changes their meaning
// on the wire.
BoltValue node_structure(const cypher::CypherNode& node, uint8_t major) {
  BoltList fields;
  fields.reserve(4);
  if (graph_ids(major)) fields.push_back(id_value(node.id.value));
  BoltList labels;
  labels.reserve(node.labels.size());
  for (const std::string& label : node.labels) labels.emplace_back(label);
  fields.emplace_back(std::move(labels));
  fields.push_back(property_map_to_bolt_value(node.properties, major));
  fields.emplace_back(node_element_id(node.id));
  return BoltValue::structure(kNodeTag, std::move(fields));
}

BoltValue relationship_structure(const cypher::CypherEdge& edge, uint8_t major) {
  BoltList fields;
  fields.reserve(8);
  if (graph_ids(major)) {
    fields.push_back(id_value(edge.id.value));
    fields.push_back(id_value(edge.source.value));
    fields.push_back(id_value(edge.target.value));
  }
  fields.emplace_back(edge.edge_type);
  fields.push_back(property_map_to_bolt_value(edge.properties, major));
  fields.emplace_back(edge_element_id(edge.id));
  fields.emplace_back(node_element_id(edge.source));
  fields.emplace_back(node_element_id(edge.target));
  return BoltValue::structure(kRelationshipTag, std::move(fields));
}

// The form a relationship takes inside a path. It names no endpoints: the path's index list says
// which nodes it joins and in which direction.
BoltValue unbound_relationship_structure(const cypher::CypherEdge& edge, uint8_t major) {
  BoltList fields;
  fields.reserve(4);
  if (graph_ids(major)) fields.push_back(id_value(edge.id.value));
  fields.emplace_back(edge.edge_type);
  fields.push_back(property_map_to_bolt_value(edge.properties, major));
  fields.emplace_back(edge_element_id(edge.id));
  return BoltValue::structure(kUnboundRelationshipTag, std::move(fields));
}

// Builds three lists: distinct nodes, relationships in step order, and a pair of integers per step
// pointing into the other two. For nodes 10, 20, 30 joined by 10->20 and 30->20 the indices are
// [1, 1, -2, 2]: the second relationship is walked against its direction. The start node, at
// position 0, gets no index.
ServerResult<BoltValue> path_structure(const cypher::CypherPath& path, uint8_t major) {
  const auto malformed = [] {
    return std::unexpected(unsendable("path must alternate materialised nodes and relationships"));
  };
  // An empty path has neither nodes nor edges; otherwise there is one node more than edges. This
  // must hold before the loop, which reads nodes[i + 1] for every edge.
  if (path.nodes.size() != (path.edges.empty() && path.nodes.empty() ? 0 : path.edges.size() + 1)) {
    return malformed();
  }
  BoltList nodes;
  BoltList rels;
  BoltList indices;
  rels.reserve(path.edges.size());
  indices.reserve(2 * path.edges.size());
  // Node id to position in `nodes`, so that a node visited again is sent once: 10->20->10 gives
  // two nodes and indices [1, 1, 2, 0].
  std::unordered_map<uint64_t, int64_t> position;
  const auto add_node = [&](const CypherValue& v) -> std::optional<int64_t> {
    if (v.kind() != Kind::Node) return std::nullopt;
    const cypher::CypherNode& node = v.as_node();
    // The size is taken before the push, so it is the position the new node will get; for an id
    // already present try_emplace keeps the old position and nothing is pushed.
    auto [it, fresh] = position.try_emplace(node.id.value, static_cast<int64_t>(nodes.size()));
    if (fresh) nodes.push_back(node_structure(node, major));
    return it->second;
  };
  // Tests whether the optional is empty, not the position in it: position 0, which the first node
  // gets, counts as success.
  if (!path.nodes.empty() && !add_node(path.nodes.front())) return malformed();
  for (size_t i = 0; i < path.edges.size(); ++i) {
    const CypherValue& e = path.edges[i];
    const CypherValue& next = path.nodes[i + 1];
    // Both kinds are checked before as_edge and as_node are called; the check on `next` also
    // guarantees that add_node below returns a position.
    if (e.kind() != Kind::Edge || next.kind() != Kind::Node) return malformed();
    const cypher::CypherEdge& edge = e.as_edge();
    rels.push_back(unbound_relationship_structure(edge, major));
    // Counted from 1 because the sign carries the direction and 0 has no sign.
    const auto index = static_cast<int64_t>(i + 1);
    indices.emplace_back(edge.target.value == next.as_node().id.value ? index : -index);
    indices.emplace_back(*add_node(next));
  }
  BoltList fields;
  fields.reserve(3);
  fields.emplace_back(std::move(nodes));
  fields.emplace_back(std::move(rels));
  fields.emplace_back(std::move(indices));
  return BoltValue::structure(kPathTag, std::move(fields));
}

// Seconds and nanoseconds since the epoch of a date and a time of day,
// the time of day less `offset` seconds.
BoltList seconds_and_nanos(cypher::CalendarDate date, uint64_t nanos, int64_t offset) {
  const auto whole = static_cast<int64_t>(nanos / kNanosPerSecond);
  const auto rest = static_cast<int64_t>(nanos % kNanosPerSecond);
  // Days stay within ±2^27 and the time of day below 2^35 seconds: no overflow.
  BoltList fields;
  fields.reserve(3);
  // For 1970-01-02 00:30 at offset +3600 this is 86400 + 1800 - 3600 = 84600. The offset is in
  // whole seconds, so it leaves the nanoseconds alone.
  fields.emplace_back(date.days_since_epoch() * kSecondsPerDay + whole - offset);
  fields.emplace_back(rest);
  return fields;
}

// Seconds rounded toward negative infinity and the nanoseconds left, 0 to
// 999,999,999, of a count of `per_second` units.
std::pair<int64_t, int64_t> split_seconds(int64_t units, int64_t per_second) {
  // Callers pass 1000 or kNanosPerSecond, so the divisor is positive and both results can be
  // dereferenced. Flooring, unlike the truncation of /, keeps the remainder from being negative.
  const int64_t seconds = *core::util::floor_div(units, per_second);
  const int64_t rest = *core::util::floor_mod(units, per_second);
  // per_second must divide kNanosPerSecond evenly. -1500 at 1000 per second gives -2 seconds and
  // 500 * 1,000,000 = 500,000,000 nanoseconds, which add up to -1.5 seconds.
  return {seconds, rest * (kNanosPerSecond / per_second)};
}

BoltValue duration_structure(int64_t months, int64_t days, int64_t units, int64_t per_second) {
  const auto [seconds, nanos] = split_seconds(units, per_second);
  return BoltValue::structure(kDurationTag, {months, days, seconds, nanos});
}

class ToBoltConverter {
 public:
  explicit ToBoltConverter(uint8_t major) : major_(major) {}

  // `depth` is the number of lists and maps around `v`. A failing item leaves through TRY and
  // drops the partly built containers, so the caller gets a whole value or an error.
  ServerResult<BoltValue> value(const CypherValue& v, int depth) {
    switch (v.kind()) {
      case Kind::Null:
        return BoltValue();
      case Kind::Bool:
        return BoltValue(v.as_bool());
      case Kind::Integer:
        return BoltValue(v.as_int());
      case Kind::Float:
        return BoltValue(v.as_float());
      case Kind::String:
        return BoltValue(v.as_string());
      case Kind::List: {
        TRY(enter(depth));
        const cypher::CypherList& items = v.as_list();
        BoltList out;
        out.reserve(items.size());
        for (const CypherValue& item : items) out.push_back(TRY(value(item, depth + 1)));
        return BoltValue(std::move(out));
      }
      case Kind::Map: {
        TRY(enter(depth));
        const cypher::CypherMap& map = v.as_map();
        BoltMap out;
        out.reserve(map.size());
        for (const auto& [key, item] : map) out.emplace_back(key, TRY(value(item, depth + 1)));
        return BoltValue(std::move(out));
      }
      case Kind::Node:
        return node_structure(v.as_node(), major_);
      case Kind::Edge:
        return relationship_structure(v.as_edge(), major_);
      case Kind::NodeRef:
      case Kind::EdgeRef:
        return std::unexpected(
            unsendable("NodeRef/EdgeRef should be materialized before bolt serialization"));
      case Kind::Path:
        return path_structure(v.as_path(), major_);
      case Kind::Date:
        return BoltValue::structure(kDateTag, {v.as_date().date.days_since_epoch()});
      case Kind::LocalTime:
        return BoltValue::structure(kLocalTimeTag, {static_cast<int64_t>(v.as_local_time().nanos)});
      case Kind::Time: {
        const cypher::CypherTime t = v.as_time();
        return BoltValue::structure(kTimeTag, {static_cast<int64_t>(t.nanos), int64_t{t.offset_secs}});
      }
      case Kind::LocalDateTime: {
        const cypher::CypherLocalDateTime t = v.as_local_datetime();
        return BoltValue::structure(kLocalDateTimeTag, seconds_and_nanos(t.date, t.nanos, 0));
      }
      case Kind::DateTime: {
        const cypher::CypherDateTime& t = v.as_datetime();
        BoltList fields = seconds_and_nanos(t.date, t.nanos, t.offset_secs);
        // A zone name replaces the offset as the third field and selects another tag; the offset
        // has by then already gone into the seconds.
        if (t.tz_name) {
          fields.emplace_back(*t.tz_name);
          return BoltValue::structure(kDateTimeZoneIdTag, std::move(fields));
        }
        fields.emplace_back(int64_t{t.offset_secs});
        return BoltValue::structure(kDateTimeTag, std::move(fields));
      }
      case Kind::Duration: {
        const cypher::CypherDuration d = v.as_duration();
        return duration_structure(d.months, d.days, d.nanos, kNanosPerSecond);
      }
    }
    VERIFY_NOT_REACHED();
  }

 private:
  // At depth 255 a list is the 256th level and passes; at 256 it would be the 257th and fails,
  // even when empty. Scalars do not call this, so they may sit inside the deepest list.
  static std::expected<void, ServerError> enter(int depth) {
    if (depth + 1 > wire::kMaxNesting) {
      return std::unexpected(
          unsendable(fmt::format("value nested deeper than {} levels cannot be sent", wire::kMaxNesting)));
    }
    return {};
  }

  uint8_t major_;
};

}  // namespace

ServerResult<BoltValue> to_bolt_value(const CypherValue& value, uint8_t major) {
  return ToBoltConverter(major).value(value, 0);
}

BoltValue property_to_bolt_value(const core::PropertyValue& value, uint8_t major) {
  using core::util::Overloaded;
  return std::visit(
      Overloaded{
          [](std::monostate) { return BoltValue(); },
          [](bool b) { return BoltValue(b); },
          [](int64_t n) { return BoltValue(n); },
          [](double x) { return BoltValue(x); },
          [](const std::string& s) { return BoltValue(s); },
          [](const core::PropertyBytes& b) { return BoltValue(wire::BoltBytes(b)); },
          [&](const core::PropertyList& items) {
            BoltList out;
            out.reserve(items.size());
            for (const core::PropertyValue& item : items) out.push_back(property_to_bolt_value(item, major));
            return BoltValue(std::move(out));
          },
          [&](const core::PropertyMap& map) { return property_map_to_bolt_value(map, major); },
          [](core::DateTimeValue millis) {
            // With offset 0 the seconds need no correction. -1 ms becomes -1 second and
            // 999,000,000 nanoseconds.
            const auto [seconds, nanos] = split_seconds(millis.value, 1000);
            return BoltValue::structure(kDateTimeTag, {seconds, nanos, int64_t{0}});
          },
          [](core::DurationValue millis) { return duration_structure(0, 0, millis.value, 1000); },
          [](const core::Point2D& p) {
            return BoltValue::structure(kPoint2DTag, {int64_t{p.srid}, p.x, p.y});
          },
          [](const core::Point3D& p) {
            return BoltValue::structure(kPoint3DTag, {int64_t{p.srid}, p.x, p.y, p.z});
          },
          [&](const core::PropertyVector& v) {
            BoltList items;
            items.reserve(v.size());
            for (float x : v) items.emplace_back(static_cast<double>(x));
            // Up to major 5 a vector goes out as an ordinary list of floats; later the same list
            // is the single field of a tagged structure.
            if (major <= 5) return BoltValue(std::move(items));
            return BoltValue::structure(kVectorTag, {BoltValue(std::move(items))});
          },
      },
      value.storage());
}

BoltValue property_map_to_bolt_value(const core::PropertyMap& map, uint8_t major) {
  BoltMap out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.emplace_back(key, property_to_bolt_value(value, major));
  return BoltValue(std::move(out));
}

std::vector<BoltValue> string_slice_to_bolt_values(std::span<const std::string> names) {
  std::vector<BoltValue> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(name);
  return out;
}

}  // namespace server::bolt::values
