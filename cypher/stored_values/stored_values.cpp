/*
 * Converts stored property values and graph records into the values a query works with. A single
 * property is either a leaf, converted in one step with tagged strings parsed as temporals, or a
 * container, rebuilt through a work stack instead of recursion. Records get their label, type and
 * key names from the graph's interner, while their property values stay in stored form. References
 * are looked up in the graph first and then take the same record path, with a fallback when the
 * lookup fails.
 */
#include "cypher/stored_values/stored_values.h"

#include <array>

#include <boost/container/small_vector.hpp>

#include "core/util/overloaded.h"
#include "cypher/temporal/text_parse.h"

namespace cypher::stored_values {

namespace {

using core::PropertyValue;

// The stored forms of the temporal kinds, in the order they are tried.
enum class TaggedTemporal : uint8_t { Date, LocalTime, Time, LocalDateTime, DateTime, Duration };

struct Tag {
  std::string_view prefix;
  TaggedTemporal kind;
};

// The closing colon keeps any tag from being a prefix of another: "__cypher_date:" does not match
// "__cypher_datetime:...". A new tag must begin with kTemporalTagPrefix, or equality_index_key
// would hand out keys for its strings, and must not be shorter than kShortestTag.
constexpr std::array<Tag, 6> kTags = {{
    {"__cypher_date:", TaggedTemporal::Date},
    {"__cypher_localtime:", TaggedTemporal::LocalTime},
    {"__cypher_time:", TaggedTemporal::Time},
    {"__cypher_localdatetime:", TaggedTemporal::LocalDateTime},
    {"__cypher_datetime:", TaggedTemporal::DateTime},
    {"__cypher_duration:", TaggedTemporal::Duration},
}};

// No tag is shorter than this: shorter strings are never tested.
constexpr size_t kShortestTag = 14;

template <typename T>
std::optional<CypherValue> value_or_none(QueryExpected<T> parsed) {
  // The parser's error is dropped here; string_value sees just the empty result and keeps the
  // text.
  if (!parsed) return std::nullopt;  // a damaged tag reads as the plain string
  return CypherValue(std::move(*parsed));
}

// The value of a tagged text, or empty when the text does not parse as its
// kind.
std::optional<CypherValue> parse_tagged(TaggedTemporal kind, std::string_view text) {
  switch (kind) {
    case TaggedTemporal::Date: {
      auto date = temporal::parse_date(text);
      if (!date) return std::nullopt;
      return CypherValue(CypherDate{*date});
    }
    case TaggedTemporal::LocalTime:
      return value_or_none(temporal::parse_local_time(text));
    case TaggedTemporal::Time:
      return value_or_none(temporal::parse_time(text));
    case TaggedTemporal::LocalDateTime:
      return value_or_none(temporal::parse_local_datetime(text));
    case TaggedTemporal::DateTime:
      return value_or_none(temporal::parse_datetime(text));
    case TaggedTemporal::Duration:
      return value_or_none(temporal::parse_duration(text));
  }
  // Each enumerator returns above, so this is reached only by a value outside the enum.
  return std::nullopt;
}

CypherValue string_value(const std::string& text) {
  // The bare tags "__cypher_date:" and "__cypher_time:" are exactly 14 characters, so they pass
  // this test and reach the parser with an empty text.
  if (text.size() >= kShortestTag) {
    for (const Tag& tag : kTags) {
      if (!text.starts_with(tag.prefix)) continue;
      if (auto v = parse_tagged(tag.kind, std::string_view(text).substr(tag.prefix.size())))
        return std::move(*v);
      // No other tag can match once one has, so a failed parse goes straight to the plain string.
      break;
    }
  }
  return CypherValue(text);
}

CypherValue point_map(std::initializer_list<std::pair<const char*, double>> coordinates) {
  std::vector<CypherMap::Entry> entries;
  for (const auto& [name, x] : coordinates) entries.emplace_back(name, CypherValue(x));
  return CypherValue(CypherMap(std::move(entries)));
}

// Must agree with the two unreachable cases of leaf_value: a kind that holds other values and is
// not named here would be sent there as a leaf.
bool is_container(const PropertyValue& v) {
  return v.kind() == core::PropertyKind::List || v.kind() == core::PropertyKind::Map;
}

// A value that holds no other stored values.
CypherValue leaf_value(const PropertyValue& value) {
  return std::visit(core::util::Overloaded{
                        [](std::monostate) { return CypherValue(); },
                        [](bool b) { return CypherValue(b); },
                        [](int64_t i) { return CypherValue(i); },
                        [](double f) { return CypherValue(f); },
                        [](const std::string& s) { return string_value(s); },
                        [](const core::PropertyBytes& bytes) {
                          CypherList list;
                          list.reserve(bytes.size());
                          // The bytes are unsigned, so 0xFF becomes 255 and not -1.
                          for (uint8_t b : bytes) list.emplace_back(int64_t{b});
                          return CypherValue(std::move(list));
                        },
                        [](const core::PropertyList&) -> CypherValue { VERIFY_NOT_REACHED(); },
                        [](const core::PropertyMap&) -> CypherValue { VERIFY_NOT_REACHED(); },
                        [](core::DateTimeValue d) { return CypherValue(d.value); },
                        [](core::DurationValue d) { return CypherValue(d.value); },
                        [](const core::Point2D& p) {
                          return point_map({{"x", p.x}, {"y", p.y}});
                        },
                        [](const core::Point3D& p) {
                          return point_map({{"x", p.x}, {"y", p.y}, {"z", p.z}});
                        },
                        [](const core::PropertyVector& v) {
                          CypherList list;
                          list.reserve(v.size());
                          // Widening to double is exact, so a stored 0.1f reads back as about
                          // 0.10000000149, not as 0.1.
                          for (float f : v) list.emplace_back(static_cast<double>(f));
                          return CypherValue(std::move(list));
                        },
                    },
                    value.storage());
}

// The values are moved over without going through from_property, so a tagged date among a node's
// properties is still its tagged string in the result.
core::PropertyMap decode_properties(const core::graph::CompactProps& props, const core::Interner& names) {
  std::vector<core::PropertyMap::Entry> entries;
  entries.reserve(props.count());
  // Stops quietly at a damaged entry: what was decoded before it stands.
  (void)props.for_each([&](uint32_t key, PropertyValue value) {
    entries.emplace_back(std::string(names.name_of(key)), std::move(value));
  });
  return core::PropertyMap(std::move(entries));  // the later of two equal keys wins
}

}  // namespace

CypherValue from_property(const PropertyValue& value) {
  if (!is_container(value)) return leaf_value(value);
  // Containers are built top-down with an explicit stack: each gets all its
  // (null) slots before any child is converted, so the slots that pending
  // jobs point at never move.
  struct Job {
    // Borrowed from the caller's value, which must outlive the loop.
    const PropertyValue* from;
    // Points at result or at a slot inside it; the job owns neither end.
    CypherValue* to;
  };
  CypherValue result;
  boost::container::small_vector<Job, 16> jobs;
  jobs.push_back({&value, &result});
  while (!jobs.empty()) {
    // Copied out before the pop, because convert may push onto the same vector and overwrite or
    // move its elements.
    const Job job = jobs.back();
    jobs.pop_back();
    auto convert = [&jobs](const PropertyValue& from, CypherValue& to) {
      // Jobs run last in, first out. The order does not affect the result, since each job writes
      // its own slot.
      if (is_container(from))
        jobs.push_back({&from, &to});
      else
        to = leaf_value(from);
    };
    // For [1, [2]] the first pass makes two null slots, writes 1 into the first and pushes a job
    // for the second; the next pass replaces that null with [2].
    if (const auto* list = job.from->get_if<core::PropertyList>()) {
      *job.to = CypherValue(CypherList(list->size()));
      CypherList& out = job.to->mutable_list();
      for (size_t i = 0; i < list->size(); ++i) convert((*list)[i], out[i]);
    } else {
      // The pointer needs no check: only containers become jobs, so what is not a list is a map.
      const auto& map = *job.from->get_if<core::PropertyMap>();
      std::vector<CypherMap::Entry> entries;
      entries.reserve(map.size());
      for (const auto& entry : map) entries.emplace_back(entry.first, CypherValue());
      // Stored keys are unique and in the same byte-wise order, so the
      // entries keep their positions.
      *job.to = CypherValue(CypherMap(std::move(entries)));
      CypherMap& out = job.to->mutable_map();
      // The find cannot miss, as an entry for each stored key was put into the map just above. The
      // lookup must follow the move into place, since the slots have their final address only
      // then.
      for (const auto& [key, child] : map) convert(child, *out.find(key));
    }
  }
  return result;
}

CypherValue node_to_value(const core::graph::NodeRecord& record, const core::graph::GraphAccess& graph) {
  const core::Interner& names = graph.interner();
  CypherNode node;
  node.id = record.id;
  node.labels.reserve(record.labels.size());
  for (uint32_t label : record.labels) node.labels.emplace_back(names.name_of(label));
  node.properties = decode_properties(record.properties, names);
  return CypherValue(std::move(node));
}

CypherValue edge_to_value(const core::graph::EdgeRecord& record, const core::graph::GraphAccess& graph) {
  const core::Interner& names = graph.interner();
  return CypherValue(CypherEdge{record.id, std::string(names.name_of(record.edge_type)), record.source,
                                record.target, decode_properties(record.properties, names)});
}

CypherValue materialize(CypherValue value, const core::graph::GraphAccess& graph) {
  if (value.kind() == CypherValue::Kind::NodeRef) {
    auto record = graph.get_node(value.as_node_ref());
    // Any failed lookup ends here, whatever its error. A node reference carries just an id, so
    // there is nothing to build a partial node from.
    if (!record) return CypherValue();
    return node_to_value(**record, graph);
  }
  if (value.kind() == CypherValue::Kind::EdgeRef) {
    const CypherEdgeRef ref = value.as_edge_ref();
    auto record = graph.get_edge(ref.id);
    if (record) return edge_to_value(**record, graph);
    // The reference itself holds the type id and both end nodes, so these survive the loss of the
    // record; the properties do not and are left empty.
    return CypherValue(CypherEdge{
        ref.id, std::string(graph.interner().name_of(ref.edge_type_id.value)), ref.source, ref.target, {}});
  }
  return value;
}

void materialize_list(std::span<CypherValue> values, const core::graph::GraphAccess& graph) {
  for (CypherValue& v : values) {
    const auto kind = v.kind();
    // Checking the kind first spares the other values two moves through materialize.
    if (kind == CypherValue::Kind::NodeRef || kind == CypherValue::Kind::EdgeRef)
      v = materialize(std::move(v), graph);
  }
}

}  // namespace cypher::stored_values
