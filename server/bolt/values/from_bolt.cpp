/*
 * Converts decoded Bolt values into engine values, and node and relationship properties into
 * stored property values. from_bolt_value starts a recursion in FromBoltConverter that counts
 * depth: scalars convert at once, containers recurse, and a structure is dispatched on its tag to
 * the temporal, point, vector or graph code. Refusals travel back as ServerError values, so the
 * first one ends the whole conversion. The graph functions also accept raw fields directly, which
 * is why they check kinds, and some of them counts, themselves. Properties take a separate pair of
 * mutually recursive functions that have no way to refuse.
 */
#include "server/bolt/values/from_bolt.h"

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/temporal/zone_database.h"
#include "server/bolt/values/structure_tags.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/structures.h"

namespace server::bolt::values {

namespace {

using cypher::CalendarDate;
using cypher::CypherValue;
using wire::BoltValue;
using Fields = std::vector<BoltValue>;

// Exclusive upper bound of a time of day: 86,400 × 10^9 = 86,400,000,000,000 ns.
constexpr int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

// Returning std::unexpected instead of a ServerResult lets one helper serve functions with
// different success types, such as enter(), which yields void.
std::unexpected<ServerError> refuse(std::string text) {
  return std::unexpected(ServerError::protocol(std::move(text)));
}

// Field `n`, counted from 1, or nullptr when missing.
const BoltValue* field(const Fields& fields, size_t n) {
  // `n` must be at least 1: for 0 the comparison holds and n - 1 wraps round. The pointer refers
  // into `fields` and lasts only as long as that vector stays unchanged.
  return n <= fields.size() ? &fields[n - 1] : nullptr;
}

// Null covers both a missing field and one of another kind, so callers refuse either with one test
// and one text.
const int64_t* int_field(const Fields& fields, size_t n) {
  const BoltValue* f = field(fields, n);
  return f ? f->as_int() : nullptr;
}

const std::string* string_field(const Fields& fields, size_t n) {
  const BoltValue* f = field(fields, n);
  return f ? f->as_string() : nullptr;
}

// An optional integer field: 0 when missing or of another kind.
int64_t optional_int(const Fields& fields, size_t n) {
  // A caller that must tell a missing field from a sent 0 needs int_field instead.
  const int64_t* v = int_field(fields, n);
  return v ? *v : 0;
}

// A date and a time of day from seconds and nanoseconds since the epoch. The
// nanoseconds may lie outside one second: they carry into the seconds, so the
// time of day always lies within its day. Empty past the date range or the
// 64-bit seconds.
struct EpochSeconds {
  // Rounded down, so nanos count forward even before the epoch: one nanosecond before it is {-1,
  // 999,999,999}.
  int64_t seconds;
  int64_t nanos;  // 0 to 999,999,999
};
std::optional<EpochSeconds> carry_nanos(int64_t seconds, int64_t nanos) {
  // Floor division keeps the remainder non-negative where plain / and % would not. The divisor is
  // a positive constant, so the quotient is dereferenced directly; only the addition can overflow,
  // as with INT64_MAX seconds and 10^9 ns.
  const std::optional<int64_t> total =
      core::util::checked_add(seconds, *core::util::floor_div(nanos, kNanosPerSecond));
  if (!total) return std::nullopt;
  return EpochSeconds{*total, *core::util::floor_mod(nanos, kNanosPerSecond)};
}

struct DateAndNanos {
  CalendarDate date;
  // Nanoseconds since midnight, below kNanosPerDay.
  uint64_t nanos;
};
std::optional<DateAndNanos> split_epoch(int64_t seconds, int64_t nanos) {
  const std::optional<EpochSeconds> t = carry_nanos(seconds, nanos);
  if (!t) return std::nullopt;
  // Second -1 gives day -1 and second 86,399; truncating division would give day 0 and second -1.
  const int64_t days = *core::util::floor_div(t->seconds, kSecondsPerDay);
  const int64_t second_of_day = *core::util::floor_mod(t->seconds, kSecondsPerDay);
  const std::optional<CalendarDate> date = CalendarDate::from_days_since_epoch(days);
  if (!date) return std::nullopt;
  // The largest sum is 86,399 × 10^9 + 999,999,999, so the arithmetic cannot overflow, and the sum
  // is not negative when cast.
  return DateAndNanos{*date, static_cast<uint64_t>(second_of_day * kNanosPerSecond + t->nanos)};
}

// seconds × 10^9 + nanos when it fits 64 bits, whatever the signs of the
// parts (the duration of INT64_MIN nanoseconds is sent as -9,223,372,037 s
// and 145,224,192 ns, whose first product alone does not fit).
std::optional<int64_t> total_nanos(int64_t seconds, int64_t nanos) {
  std::optional<EpochSeconds> t = carry_nanos(seconds, nanos);
  if (!t) return std::nullopt;
  // Gives both parts the same sign, so that an overflow of the product below means the total
  // overflows too. For INT64_MIN the carried parts, -9,223,372,037 s and 145,224,192 ns, become
  // -9,223,372,036 s and -854,775,808 ns: the product then fits and the sum is exactly INT64_MIN.
  // From here on nanos may be negative, outside the range EpochSeconds states.
  if (t->seconds < 0 && t->nanos > 0) {
    t->seconds += 1;
    t->nanos -= kNanosPerSecond;
  }
  const std::optional<int64_t> scaled = core::util::checked_mul(t->seconds, kNanosPerSecond);
  return scaled ? core::util::checked_add(*scaled, t->nanos) : std::nullopt;
}

// Both ends are allowed. Callers test the 64-bit value before narrowing it to int32_t; the other
// way round, 2^32 + 3600 would pass as 3600.
bool offset_ok(int64_t offset) { return offset >= -kMaxOffsetSeconds && offset <= kMaxOffsetSeconds; }

// Takes integers as well as floats, so 3 becomes 3.0; integers beyond 2^53 may be rounded. Empty
// for a missing field or another kind.
std::optional<double> coordinate(const Fields& fields, size_t n) {
  const BoltValue* f = field(fields, n);
  if (f == nullptr) return std::nullopt;
  if (const double* x = f->as_float()) return *x;
  if (const int64_t* i = f->as_int()) return static_cast<double>(*i);
  return std::nullopt;
}

// `dimensions` must not exceed 3, the length of kAxes, and `name` appears only in refusals. The
// srid stays an integer in the map while the coordinates are floats.
ServerResult<CypherValue> point(const Fields& fields, const char* name, size_t dimensions) {
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  const int64_t* srid = int_field(fields, 1);
  if (srid == nullptr) return refuse(fmt::format("invalid {} srid", name));
  std::vector<cypher::CypherMap::Entry> entries;
  entries.emplace_back("srid", *srid);
  for (size_t axis = 0; axis < dimensions; ++axis) {
    // Field 1 is the srid, so x (axis 0) is field 2 and z (axis 2) is field 4.
    const std::optional<double> c = coordinate(fields, axis + 2);
    if (!c) return refuse(fmt::format("invalid {} {}", name, kAxes[axis]));
    entries.emplace_back(kAxes[axis], *c);
  }
  return CypherValue(cypher::CypherMap(std::move(entries)));
}

// `tag` must be one of the seven temporal tags that structure() passes on; another one ends in the
// default case. Fields beyond those a case reads are ignored.
ServerResult<CypherValue> temporal(uint8_t tag, const Fields& fields) {
  using namespace cypher;
  using namespace cypher::temporal;
  switch (tag) {
    case kDateTag: {
      const int64_t* days = int_field(fields, 1);
      if (days == nullptr) return refuse("invalid Date structure");
      const std::optional<CalendarDate> date = CalendarDate::from_days_since_epoch(*days);
      if (!date) return refuse("Date out of range");
      return CypherValue(CypherDate{*date});
    }
    case kLocalTimeTag: {
      const int64_t* nanos = int_field(fields, 1);
      // The range is tested before the cast, which would turn a negative count into a huge
      // unsigned one.
      if (nanos == nullptr || *nanos < 0 || *nanos >= kNanosPerDay) return refuse("invalid LocalTime");
      return CypherValue(CypherLocalTime{static_cast<uint64_t>(*nanos)});
    }
    case kTimeTag: {
      const int64_t* nanos = int_field(fields, 1);
      if (nanos == nullptr || *nanos < 0 || *nanos >= kNanosPerDay) return refuse("invalid Time");
      // The time is judged before the offset, so a structure without fields gets "invalid Time".
      // The nanoseconds are kept as sent, not shifted by the offset as a DateTime's seconds are.
      const int64_t* offset = int_field(fields, 2);
      if (offset == nullptr || !offset_ok(*offset)) return refuse("invalid Time offset");
      return CypherValue(CypherTime{static_cast<uint64_t>(*nanos), static_cast<int32_t>(*offset)});
    }
    case kLocalDateTimeTag: {
      const int64_t* seconds = int_field(fields, 1);
      if (seconds == nullptr) return refuse("invalid LocalDateTime");
      const std::optional<DateAndNanos> local = split_epoch(*seconds, optional_int(fields, 2));
      if (!local) return refuse("LocalDateTime out of range");
      return CypherValue(CypherLocalDateTime{local->date, local->nanos});
    }
    case kDateTimeTag: {
      const int64_t* seconds = int_field(fields, 1);
      if (seconds == nullptr) return refuse("invalid DateTime");
      const int64_t* offset = int_field(fields, 3);
      if (offset == nullptr || !offset_ok(*offset)) return refuse("invalid DateTime offset");
      // The seconds are UTC; the value keeps the local wall-clock time.
      const std::optional<int64_t> local_seconds = core::util::checked_add(*seconds, *offset);
      // With 1,704,096,000 s and offset 7200 the local count is 1,704,103,200: day 19,723
      // (2024-01-01) and second 36,000, which is 10:00. An overflowing addition ends in the same
      // refusal as a date past the range.
      const std::optional<DateAndNanos> local =
          local_seconds ? split_epoch(*local_seconds, optional_int(fields, 2)) : std::nullopt;
      if (!local) return refuse("DateTime out of range");
      return CypherValue(CypherDateTime(local->date, local->nanos, static_cast<int32_t>(*offset)));
    }
    case kDateTimeZoneIdTag: {
      const int64_t* seconds = int_field(fields, 1);
      if (seconds == nullptr) return refuse("invalid DateTime");
      const std::string* name = string_field(fields, 3);
      // A missing name, a field that is no string and an unknown zone share one refusal.
      const TimeZone* zone = name ? find_zone(*name) : nullptr;
      if (zone == nullptr) return refuse("invalid DateTime tz name");
      // The zone is asked at the instant, which lies within a day of the
      // date range when the local time does.
      const std::optional<EpochSeconds> utc = carry_nanos(*seconds, optional_int(fields, 2));
      // One extra day on each side allows for the gap between UTC and local time. The bounds also
      // keep the plain addition of the offset below far from the 64-bit limits.
      const int64_t min_days = CalendarDate::min().days_since_epoch() - 1;
      const int64_t max_days = CalendarDate::max().days_since_epoch() + 1;
      // The day max_days itself is still allowed, hence the exclusive bound at the start of the
      // next one.
      if (!utc || utc->seconds < min_days * kSecondsPerDay ||
          utc->seconds >= (max_days + 1) * kSecondsPerDay) {
        return refuse("DateTime out of range");
      }
      const int32_t offset = zone->offset_at(utc->seconds);
      // Uses the carried parts, not the raw fields, so the zone lookup and the split see the same
      // instant. The widened bounds can admit a local date past the range, so the split makes the
      // final check.
      const std::optional<DateAndNanos> local = split_epoch(utc->seconds + offset, utc->nanos);
      if (!local) return refuse("DateTime out of range");
      return CypherValue(CypherDateTime(local->date, local->nanos, offset, ZoneName(*name)));
    }
    case kDurationTag: {
      // Each of the four fields is optional, so a structure without fields is a zero duration.
      // Fields 3 and 4 merge into one count; fields 1 and 2 pass through unchanged.
      const std::optional<int64_t> nanos = total_nanos(optional_int(fields, 3), optional_int(fields, 4));
      if (!nanos) return refuse("Duration out of range");
      return CypherValue(CypherDuration{optional_int(fields, 1), optional_int(fields, 2), *nanos});
    }
    default:
      VERIFY_NOT_REACHED();
  }
}

// Holds no data: the nesting depth travels as an argument, so siblings cannot affect each other's
// count.
class FromBoltConverter {
 public:
  // `depth` is the number of containers around `v`, 0 for the outermost value. Containers call
  // enter() before converting their contents; scalars do not, so a scalar may still sit inside a
  // container at the deepest allowed level.
  ServerResult<CypherValue> value(const BoltValue& v, int depth) {
    using core::util::Overloaded;
    // A TRY inside a lambda returns from that lambda, and the visit hands its result on, so a
    // refusal climbs through the levels unchanged.
    return std::visit(Overloaded{
                          [](const wire::BoltNull&) -> ServerResult<CypherValue> { return CypherValue(); },
                          [](bool b) -> ServerResult<CypherValue> { return CypherValue(b); },
                          [](int64_t n) -> ServerResult<CypherValue> { return CypherValue(n); },
                          [](double x) -> ServerResult<CypherValue> { return CypherValue(x); },
                          [&](const wire::BoltBytes& bytes) -> ServerResult<CypherValue> {
                            // Bytes turn into a list, so they count as a nesting level too.
                            TRY(enter(depth));
                            cypher::CypherList items;
                            items.reserve(bytes.size());
                            // The element type is unsigned, so 0xFF becomes 255 and not -1.
                            for (uint8_t b : bytes) items.emplace_back(int64_t{b});
                            return CypherValue(std::move(items));
                          },
                          [](const std::string& s) -> ServerResult<CypherValue> { return CypherValue(s); },
                          [&](const wire::BoltList& list) -> ServerResult<CypherValue> {
                            TRY(enter(depth));
                            cypher::CypherList items;
                            items.reserve(list.size());
                            for (const BoltValue& item : list) items.push_back(TRY(value(item, depth + 1)));
                            return CypherValue(std::move(items));
                          },
                          [&](const wire::BoltMap& map) -> ServerResult<CypherValue> {
                            TRY(enter(depth));
                            std::vector<cypher::CypherMap::Entry> entries;
                            entries.reserve(map.size());
                            // Entries are collected in wire order, repeats included; the map built
                            // from them settles the repeats, so this order must be kept for the
                            // last one to win.
                            for (const auto& [key, item] : map)
                              entries.emplace_back(key, TRY(value(item, depth + 1)));
                            return CypherValue(cypher::CypherMap(std::move(entries)));
                          },
                          [&](const wire::BoltStructure& s) -> ServerResult<CypherValue> {
                            TRY(enter(depth));
                            // `v` goes along with its own payload because
                            // unbound_relationship_from_bolt takes a whole BoltValue.
                            return structure(v, s, depth);
                          },
                      },
                      v.payload());
  }

  // `fields` needs at least three entries, since the results of field() are dereferenced
  // unchecked; both callers test the count first. The three lists are read completely before the
  // index pairs are walked.
  ServerResult<CypherValue> path(const Fields& fields, int depth) {
    const wire::BoltList* node_items = field(fields, 1)->as_list();
    if (node_items == nullptr) return refuse("invalid Path nodes list");
    cypher::CypherList nodes;
    nodes.reserve(node_items->size());
    // The whole list is converted before the kinds are checked, so a refusal from inside a later
    // item comes ahead of "invalid Path nodes list" for an earlier one.
    for (const BoltValue& item : *node_items) nodes.push_back(TRY(value(item, depth + 1)));
    for (const CypherValue& node : nodes) {
      if (node.kind() != CypherValue::Kind::Node) return refuse("invalid Path nodes list");
    }
    const wire::BoltList* rel_items = field(fields, 2)->as_list();
    if (rel_items == nullptr) return refuse("invalid Path rels list");
    cypher::CypherList rels;
    rels.reserve(rel_items->size());
    // Bypasses value(), so an item that would convert well elsewhere, such as an integer or a
    // Node, is refused here.
    for (const BoltValue& item : *rel_items) rels.push_back(TRY(unbound_relationship_from_bolt(item)));
    const wire::BoltList* index_items = field(fields, 3)->as_list();
    if (index_items == nullptr) return refuse("invalid Path indices list");
    std::vector<int64_t> indices;
    for (const BoltValue& item : *index_items) {
      // Items of other kinds are dropped before pairs are formed.
      if (const int64_t* i = item.as_int()) indices.push_back(*i);
    }

    cypher::CypherPath out;
    // The path starts at node 0 without an index naming it. If there are no nodes, back() below is
    // still not reached on an empty list, because any node index then fails its range test.
    if (!nodes.empty()) out.nodes.push_back(nodes.front());
    const auto rel_count = static_cast<int64_t>(rels.size());
    // A last index without a partner is ignored. With nodes A, B and one rel X, the pair 1, 1
    // makes X run from A to B and the pair -1, 1 makes it run from B to A; the path's nodes are A,
    // B either way.
    for (size_t k = 0; k + 1 < indices.size(); k += 2) {
      const int64_t r = indices[k];
      const int64_t n = indices[k + 1];
      // Must come before -r is formed below: negating INT64_MIN would overflow.
      if (r == 0 || r < -rel_count || r > rel_count) return refuse("invalid Path rel index");
      if (n < 0 || n >= static_cast<int64_t>(nodes.size())) return refuse("invalid Path node index");
      // A copy, because another pair may use the same rel again with other endpoints.
      cypher::CypherEdge edge = rels[static_cast<size_t>(r > 0 ? r : -r) - 1].as_edge();
      // Read before the push_back below, which makes node n the last one.
      const core::NodeId before = out.nodes.back().as_node().id;
      const core::NodeId after = nodes[static_cast<size_t>(n)].as_node().id;
      edge.source = r > 0 ? before : after;
      edge.target = r > 0 ? after : before;
      out.edges.emplace_back(std::move(edge));
      out.nodes.push_back(nodes[static_cast<size_t>(n)]);
    }
    return CypherValue(std::move(out));
  }

 private:
  static std::expected<void, ServerError> enter(int depth) {
    // Depth 0 is level 1, so with a limit of 256 a container at depth 255 passes and one at depth
    // 256 is refused.
    if (depth + 1 > wire::kMaxNesting) {
      return refuse(fmt::format("parameter nested deeper than {} levels", wire::kMaxNesting));
    }
    return {};
  }

  // `s` is the payload of `whole`.
  ServerResult<CypherValue> structure(const BoltValue& whole, const wire::BoltStructure& s, int depth) {
    const Fields& fields = s.fields;
    switch (s.tag) {
      case kDateTag:
      case kTimeTag:
      case kLocalTimeTag:
      case kLocalDateTimeTag:
      case kDateTimeTag:
      case kDateTimeZoneIdTag:
      case kDurationTag:
        return temporal(s.tag, fields);
      case kPoint2DTag:
        return point(fields, "Point2D", 2);
      case kPoint3DTag:
        return point(fields, "Point3D", 3);
      case kVectorTag: {
        const wire::BoltList* items = fields.empty() ? nullptr : fields[0].as_list();
        if (items == nullptr) return refuse("invalid Vector structure");
        cypher::CypherList out;
        out.reserve(items->size());
        for (const BoltValue& item : *items) {
          // An item that is no number becomes null instead of a refusal, which keeps the positions
          // of the others: "a", 1, 2.5 gives null, 1.0, 2.5.
          if (const double* x = item.as_float()) {
            out.emplace_back(*x);
          } else if (const int64_t* i = item.as_int()) {
            out.emplace_back(static_cast<double>(*i));
          } else {
            out.emplace_back();
          }
        }
        return CypherValue(std::move(out));
      }
      case kNodeTag:
        // The counts are minimums and exceed what is read: node_from_bolt uses three fields and
        // relationship_from_bolt five.
        if (fields.size() < 4) return refuse("invalid Node structure");
        return node_from_bolt(fields);
      case kRelationshipTag:
        if (fields.size() < 8) return refuse("invalid Relationship structure");
        return relationship_from_bolt(fields);
      case kUnboundRelationshipTag:
        if (fields.size() < 4) return refuse("invalid UnboundRelationship structure");
        return unbound_relationship_from_bolt(whole);
      case kPathTag:
        if (fields.size() < 3) return refuse("invalid Path structure");
        return path(fields, depth);
      // Null whatever the fields hold.
      case 0x00:
        return CypherValue();
      default:
        return refuse(fmt::format("unsupported structure tag 0x{:02X} in parameter", s.tag));
    }
  }
};

}  // namespace

ServerResult<CypherValue> from_bolt_value(const BoltValue& value) {
  return FromBoltConverter().value(value, 0);
}

// Only the id is required. Labels and properties go through field(), so a direct call with fewer
// than 4 fields leaves them at their defaults.
ServerResult<CypherValue> node_from_bolt(const Fields& fields) {
  const int64_t* id = int_field(fields, 1);
  if (id == nullptr) return refuse("invalid Node id");
  cypher::CypherNode node;
  // Bolt integers are signed and this id is unsigned; the cast keeps the 64 bits as they are.
  node.id = core::NodeId{static_cast<uint64_t>(*id)};
  if (const BoltValue* labels = field(fields, 2)) {
    if (const wire::BoltList* list = labels->as_list()) node.labels = wire::string_list(*list);
  }
  if (const BoltValue* props = field(fields, 3)) node.properties = properties_from_bolt(*props);
  return CypherValue(std::move(node));
}

// The four required fields are checked before the edge is built, and the order of the checks
// decides which text is returned. Missing properties are no error.
ServerResult<CypherValue> relationship_from_bolt(const Fields& fields) {
  const int64_t* id = int_field(fields, 1);
  if (id == nullptr) return refuse("invalid Relationship id");
  const int64_t* start = int_field(fields, 2);
  if (start == nullptr) return refuse("invalid Relationship start_id");
  const int64_t* end = int_field(fields, 3);
  if (end == nullptr) return refuse("invalid Relationship end_id");
  const std::string* type = string_field(fields, 4);
  if (type == nullptr) return refuse("invalid Relationship type");
  cypher::CypherEdge edge;
  edge.id = core::EdgeId{static_cast<uint64_t>(*id)};
  edge.edge_type = *type;
  edge.source = core::NodeId{static_cast<uint64_t>(*start)};
  edge.target = core::NodeId{static_cast<uint64_t>(*end)};
  if (const BoltValue* props = field(fields, 5)) edge.properties = properties_from_bolt(*props);
  return CypherValue(std::move(edge));
}

// Repeats the tag and count checks of structure(), because path() passes its list items straight
// in.
ServerResult<CypherValue> unbound_relationship_from_bolt(const BoltValue& value) {
  const wire::BoltStructure* s = value.as_structure();
  if (s == nullptr || s->tag != kUnboundRelationshipTag)
    return refuse("expected UnboundRelationship structure");
  if (s->fields.size() < 4) return refuse("invalid UnboundRelationship structure");
  const int64_t* id = int_field(s->fields, 1);
  if (id == nullptr) return refuse("invalid UnboundRelationship id");
  const std::string* type = string_field(s->fields, 2);
  if (type == nullptr) return refuse("invalid UnboundRelationship type");
  cypher::CypherEdge edge;
  edge.id = core::EdgeId{static_cast<uint64_t>(*id)};
  edge.edge_type = *type;
  // Indexing directly relies on the count check above. source and target are left alone here;
  // path() sets them on its own copy.
  edge.properties = properties_from_bolt(s->fields[2]);
  return CypherValue(std::move(edge));
}

// path() relies on this count check. Depth 0 puts the nodes at depth 1, the same as for a Path
// passed to from_bolt_value.
ServerResult<CypherValue> path_from_bolt(const Fields& fields) {
  if (fields.size() < 3) return refuse("invalid Path structure");
  return FromBoltConverter().path(fields, 0);
}

core::PropertyMap properties_from_bolt(const BoltValue& value) {
  const wire::BoltMap* map = value.as_map();
  if (map == nullptr) return {};
  std::vector<core::PropertyMap::Entry> entries;
  entries.reserve(map->size());
  for (const auto& [key, item] : *map) entries.emplace_back(key, property_from_bolt(item));
  return core::PropertyMap(std::move(entries));
}

// Differs from from_bolt_value for the same input: bytes stay bytes, and a structure becomes text,
// so a Date among a node's properties is a string here.
core::PropertyValue property_from_bolt(const BoltValue& value) {
  using core::util::Overloaded;
  // The map case hands on `value` itself, since properties_from_bolt takes a BoltValue and looks
  // up the map again.
  return std::visit(
      Overloaded{
          [](const wire::BoltNull&) { return core::PropertyValue(); },
          [](bool b) { return core::PropertyValue(b); },
          [](int64_t n) { return core::PropertyValue(n); },
          [](double x) { return core::PropertyValue(x); },
          [](const wire::BoltBytes& b) { return core::PropertyValue(core::PropertyBytes(b)); },
          [](const std::string& s) { return core::PropertyValue(s); },
          [](const wire::BoltList& items) {
            core::PropertyList out;
            out.reserve(items.size());
            for (const BoltValue& item : items) out.push_back(property_from_bolt(item));
            return core::PropertyValue(std::move(out));
          },
          [&](const wire::BoltMap&) { return core::PropertyValue(properties_from_bolt(value)); },
          [&](const wire::BoltStructure&) { return core::PropertyValue(value.debug_string()); },
      },
      value.payload());
}

}  // namespace server::bolt::values
