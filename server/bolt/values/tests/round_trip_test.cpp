// Engine value -> Bolt -> engine value is the identity for every kind that
// both directions carry, also through the bytes of the wire: every kind under
// major version 5; under 6, whose graph structures carry no integer ids and
// so are not read back as parameters, every kind but nodes, relationships
// and paths.

#include <bit>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "cypher/temporal/zone_database.h"
#include "server/bolt/values/from_bolt.h"
#include "server/bolt/values/to_bolt.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/encode.h"

namespace server::bolt::values::tests::round_trip_test {
namespace {

using cypher::CypherValue;
using Kind = CypherValue::Kind;
namespace t = cypher::temporal;

// Field-by-field identity, floats by bits: stricter than the query
// language's equality (which compares nodes by id and datetimes by instant).
bool same(const CypherValue& a, const CypherValue& b) {
  // Kinds must match before the switch, since it reads b through the accessor for a's kind.
  // Integer 1 and Float 1.0 therefore differ.
  if (a.kind() != b.kind()) return false;
  const auto same_lists = [](const cypher::CypherList& x, const cypher::CypherList& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  };
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Integer:
      return a.as_int() == b.as_int();
    case Kind::Float:
      // Comparing bits lets a NaN match itself and keeps -0.0 apart from 0.0; the == of double
      // does the opposite in both cases.
      return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::List:
      return same_lists(a.as_list(), b.as_list());
    case Kind::Map: {
      const auto& x = a.as_map().entries();
      const auto& y = b.as_map().entries();
      if (x.size() != y.size()) return false;
      // Entries are compared by position, so a map that came back in another order would count as
      // changed.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case Kind::Node: {
      const auto& x = a.as_node();
      const auto& y = b.as_node();
      // Labels compare as a vector, so their order and repeats count. Properties use their own ==,
      // not the bitwise float rule above.
      return x.id == y.id && x.labels == y.labels && x.properties == y.properties;
    }
    case Kind::Edge: {
      const auto& x = a.as_edge();
      const auto& y = b.as_edge();
      return x.id == y.id && x.edge_type == y.edge_type && x.source == y.source && x.target == y.target &&
             x.properties == y.properties;
    }
    case Kind::Path:
      // Each visit to a node is compared in full, so a wrong index in the middle of a path shows
      // up even if the ends agree.
      return same_lists(a.as_path().nodes, b.as_path().nodes) &&
             same_lists(a.as_path().edges, b.as_path().edges);
    case Kind::Date:
      return a.as_date() == b.as_date();
    case Kind::LocalTime:
      return a.as_local_time() == b.as_local_time();
    case Kind::Time:
      return a.as_time() == b.as_time();
    case Kind::LocalDateTime:
      return a.as_local_datetime() == b.as_local_datetime();
    case Kind::DateTime:
      return a.as_datetime() == b.as_datetime();
    case Kind::Duration:
      return a.as_duration() == b.as_duration();
    // The generator makes no references, and to_bolt_value refuses them, so none should get here.
    case Kind::NodeRef:
    case Kind::EdgeRef:
      return false;
  }
  // The switch has no default, so compilers that warn about unhandled enumerators will point here
  // when a Kind is added.
  return false;
}

// Draws random engine values from one seeded engine. A seed repeats its values with the same
// standard library, but the standard leaves the algorithm of uniform_int_distribution open, so
// another library may give different ones.
class Generator {
 public:
  Generator(uint64_t seed, bool graphs) : rng_(seed), graphs_(graphs) {}

  CypherValue value(int depth) {
    // 0 to 11 scalars and temporals, 12 node, 13 list, 14 map, 15
    // relationship, 16 path.
    std::vector<int> kinds;
    // Collects the kinds allowed here, then picks evenly among them. From depth 3 lists and maps
    // are left out, which ends the recursion: a list at depth 2 can hold only items that are not
    // containers. Without graphs that leaves 12 of the 17 kinds.
    for (int k = 0; k <= 16; ++k) {
      const bool graph = k == 12 || k >= 15;
      const bool container = k == 13 || k == 14;
      if ((graph && !graphs_) || (container && depth >= 3)) continue;
      kinds.push_back(k);
    }
    switch (kinds[static_cast<size_t>(pick(static_cast<int>(kinds.size())))]) {
      case 0:
        return CypherValue();
      case 1:
        return CypherValue(pick(2) == 1);
      case 2:
        return CypherValue(integer());
      case 3:
        // Any 64-bit pattern may come up, including infinities and NaNs with odd payloads.
        return CypherValue(std::bit_cast<double>(rng_()));
      case 4:
        return CypherValue(text());
      case 5:
        return cypher::CypherDate{date()};
      case 6:
        return cypher::CypherLocalTime{time_of_day()};
      case 7:
        return cypher::CypherTime{time_of_day(), offset()};
      case 8:
        return cypher::CypherLocalDateTime{date(), time_of_day()};
      case 9:
        return cypher::CypherDateTime(date(), time_of_day(), offset());
      case 10:
        return zoned();
      case 11:
        // The parts are drawn independently, so their signs may differ and the nanoseconds may be
        // INT64_MIN. Bolt splits that part into seconds and a remainder, which must join again
        // without loss.
        return cypher::CypherDuration{integer(), integer(), integer()};
      case 12:
        return node();
      case 13: {
        cypher::CypherList items;
        for (int n = pick(4); n > 0; --n) items.push_back(value(depth + 1));
        return CypherValue(std::move(items));
      }
      case 14: {
        std::vector<cypher::CypherMap::Entry> entries;
        // Keys come from a handful of texts and often repeat. What the map constructor does with a
        // repeat is settled before the trip, because the finished map is what gets compared.
        for (int n = pick(4); n > 0; --n) entries.emplace_back(text(), value(depth + 1));
        return CypherValue(cypher::CypherMap(std::move(entries)));
      }
      case 15:
        return edge(id(), id(), id());
      default:
        return path();
    }
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int64_t range(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

  int64_t integer() {
    static constexpr int64_t kEdges[] = {0, -1, 127, 128, -17, INT32_MIN, INT64_MAX, INT64_MIN};
    // A third of the draws are boundary values. The rest shift a random 64-bit number right by 0
    // to 59 bits, keeping the sign, so that small and large magnitudes both occur: a shift of 59
    // leaves only -16 to 15.
    return pick(3) == 0 ? kEdges[pick(std::size(kEdges))] : static_cast<int64_t>(rng_()) >> pick(60);
  }
  // Half of the ids are 0 to 5 and so collide often. The others span all 64 bits, so ids above
  // INT64_MAX must survive as well.
  uint64_t id() { return pick(2) ? static_cast<uint64_t>(pick(6)) : rng_(); }
  std::string text() {
    static const char* kTexts[] = {"", "a", "name", "é", "\xF0\x9F\x98\x80", "k\n"};
    return kTexts[pick(std::size(kTexts))];
  }
  cypher::CalendarDate date() {
    const int64_t lo = cypher::CalendarDate::min().days_since_epoch();
    const int64_t hi = cypher::CalendarDate::max().days_since_epoch();
    const int64_t edges[] = {lo, hi, -1, 0, 19'723};
    // Every candidate lies within the calendar's limits, which the dereference relies on.
    return *cypher::CalendarDate::from_days_since_epoch(pick(3) == 0 ? edges[pick(std::size(edges))]
                                                                     : range(lo, hi));
  }
  // Nanoseconds since midnight, up to the last one before the next day.
  uint64_t time_of_day() { return static_cast<uint64_t>(range(0, 86'400'000'000'000 - 1)); }
  // Seconds east of UTC, up to 18 hours either way.
  int32_t offset() { return static_cast<int32_t>(range(-18 * 3600, 18 * 3600)); }

  // A datetime in a zone carries the zone's offset at its instant.
  CypherValue zoned() {
    static const char* kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC"};
    const char* name = kZones[pick(std::size(kZones))];
    const int64_t utc = range(-4'000'000'000, 4'000'000'000);
    // The offset is looked up from the UTC instant, which is unambiguous. A local time may be
    // skipped or occur twice when clocks change.
    const int32_t off = t::find_zone(name)->offset_at(utc);
    const int64_t local = utc + off;
    // Rounds down for times before 1970, where plain division would round towards zero. For local
    // = -1 this gives day -1, and the line below gets second 86,399 instead of a negative time of
    // day.
    const int64_t days = local >= 0 ? local / 86'400 : -((-local + 86'399) / 86'400);
    const auto nanos =
        static_cast<uint64_t>(local - days * 86'400) * 1'000'000'000 + static_cast<uint64_t>(pick(1000));
    return cypher::CypherDateTime(*cypher::CalendarDate::from_days_since_epoch(days), nanos, off,
                                  cypher::ZoneName(name));
  }

  core::PropertyValue property(int depth) {
    // From depth 2 only the first six cases remain, so lists and maps stop nesting. A map at depth
    // 0 may hold a list at depth 1, whose items are then plain values.
    switch (pick(depth < 2 ? 8 : 6)) {
      case 0:
        return core::PropertyValue();
      case 1:
        return core::PropertyValue(pick(2) == 1);
      case 2:
        return core::PropertyValue(integer());
      case 3:
        return core::PropertyValue(static_cast<double>(integer()) / 3);  // no NaN: maps compare by ==
      case 4:
        return core::PropertyValue(text());
      case 5:
        return core::PropertyValue(core::PropertyBytes(static_cast<size_t>(pick(4)), 0xAB));
      case 6: {
        core::PropertyList items;
        for (int n = pick(3); n > 0; --n) items.push_back(property(depth + 1));
        return core::PropertyValue(std::move(items));
      }
      default:
        return core::PropertyValue(properties(depth + 1));
    }
  }
  core::PropertyMap properties(int depth = 0) {
    std::vector<core::PropertyMap::Entry> entries;
    for (int n = pick(3); n > 0; --n) entries.emplace_back(text(), property(depth));
    return core::PropertyMap(std::move(entries));
  }

  CypherValue node(uint64_t node_id) {
    std::vector<std::string> labels;
    for (int n = pick(3); n > 0; --n) labels.push_back(text());
    return CypherValue(cypher::CypherNode{core::NodeId{node_id}, std::move(labels), properties()});
  }
  CypherValue node() { return node(id()); }
  CypherValue edge(uint64_t edge_id, uint64_t from, uint64_t to) {
    return CypherValue(cypher::CypherEdge{core::EdgeId{edge_id}, text(), core::NodeId{from}, core::NodeId{to},
                                          properties()});
  }

  // A walk over a few nodes, which it may revisit, each hop in either
  // direction. A node id stands for one node, as in a graph.
  CypherValue path() {
    // Visits copy from this pool instead of generating a node anew. A Bolt path lists each
    // distinct node once, so two different nodes with the same id could not both come back.
    std::vector<CypherValue> pool;
    for (uint64_t i = 0; i < 4; ++i) pool.push_back(node(100 + i));
    cypher::CypherPath p;
    size_t at = static_cast<size_t>(pick(4));
    p.nodes.push_back(pool[at]);
    for (int hops = pick(5); hops > 0; --hops) {
      // May equal at, which makes the hop a self-loop.
      const size_t next = static_cast<size_t>(pick(4));
      const uint64_t a = pool[at].as_node().id.value;
      const uint64_t b = pool[next].as_node().id.value;
      // About half of the edges point against the walk, which exercises negative relationship
      // indices. Ids may repeat between hops, since a path lists one relationship per hop.
      p.edges.push_back(pick(2) ? edge(id(), a, b) : edge(id(), b, a));
      p.nodes.push_back(pool[next]);
      at = next;
    }
    return CypherValue(std::move(p));
  }

  // Every draw advances this one state, so adding or reordering a draw changes all the values
  // after it.
  std::mt19937_64 rng_;
  bool graphs_;
};

TEST(BoltRoundTrip, EngineValuesComeBackUnchanged) {
  for (uint8_t major : {uint8_t{5}, uint8_t{6}}) {
    // Each version starts from the same seed, but the values soon differ because fewer kinds are
    // allowed under 6.
    Generator gen(39, major == 5);
    for (int i = 0; i < 2000; ++i) {
      const CypherValue v = gen.value(0);
      auto bolt = to_bolt_value(v, major);
      ASSERT_TRUE(bolt) << bolt.error().message();
      std::vector<uint8_t> bytes;
      wire::encode_value(bytes, *bolt);
      size_t position = 0;
      auto decoded = wire::decode_value(bytes, position);
      ASSERT_TRUE(decoded) << decoded.error().message();
      auto back = from_bolt_value(*decoded);
      ASSERT_TRUE(back) << bolt->debug_string() << ": " << back.error().message();
      // Stops at the first mismatch. The iteration and version printed are enough to find the
      // value again, as the seed is fixed.
      ASSERT_TRUE(same(v, *back)) << i << " major " << int{major} << ": " << bolt->debug_string();
    }
  }
}

}  // namespace
}  // namespace server::bolt::values::tests::round_trip_test
