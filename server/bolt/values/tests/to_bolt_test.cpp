/*
 * Pins the exact Bolt structures that engine values and stored properties become under major
 * versions 5 and 6. Each test builds a value, converts it and compares the result with a BoltValue
 * written out by hand, field order included. Nodes, relationships, paths and vectors depend on the
 * version, while the temporal kinds tested here do not. The last test covers what cannot be sent:
 * references, incomplete paths and nesting beyond the limit.
 */
#include "server/bolt/values/to_bolt.h"

#include <limits>

#include <gtest/gtest.h>

#include "server/bolt/values/structure_tags.h"
#include "server/bolt/wire/decode.h"

namespace server::bolt::values::tests::to_bolt_test {
namespace {

using cypher::CalendarDate;
using cypher::CypherValue;
using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;

// Nanoseconds in a second. It is unsigned, so the durations below cast it to int64_t before using
// it with a minus sign.
constexpr uint64_t kSec = 1'000'000'000;

// The date must exist in the calendar, as the result is dereferenced unchecked.
CalendarDate ymd(int64_t y, int64_t m, int64_t d) { return *CalendarDate::from_ymd(y, m, d); }

BoltValue st(uint8_t tag, BoltList fields) { return BoltValue::structure(tag, std::move(fields)); }

CypherValue node(uint64_t id, std::vector<std::string> labels = {}, core::PropertyMap props = {}) {
  return CypherValue(cypher::CypherNode{core::NodeId{id}, std::move(labels), std::move(props)});
}

CypherValue edge(uint64_t id, uint64_t from, uint64_t to, std::string type = "KNOWS") {
  return CypherValue(
      cypher::CypherEdge{core::EdgeId{id}, std::move(type), core::NodeId{from}, core::NodeId{to}, {}});
}

// Major version 5 is the default, so calls that name no version expect integer ids in graph
// structures.
BoltValue converted(const CypherValue& v, uint8_t major = 5) {
  auto r = to_bolt_value(v, major);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : BoltValue();
}

TEST(ToBolt, ScalarsAndContainers) {
  EXPECT_EQ(converted(CypherValue()), BoltValue());
  EXPECT_EQ(converted(CypherValue(true)), BoltValue(true));
  EXPECT_EQ(converted(CypherValue(INT64_MIN)), BoltValue(INT64_MIN));
  EXPECT_EQ(converted(CypherValue(-0.0)), BoltValue(-0.0));
  // This can pass only because the == of BoltValue takes two NaNs as equal, which the == of double
  // does not.
  EXPECT_EQ(converted(CypherValue(std::numeric_limits<double>::quiet_NaN())),
            BoltValue(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(converted(CypherValue("abc")), BoltValue("abc"));
  EXPECT_EQ(converted(CypherValue(cypher::CypherList{})), BoltValue(BoltList{}));
  EXPECT_EQ(converted(CypherValue(cypher::CypherMap{})), BoltValue(BoltMap{}));
  // Keys leave in byte order whatever order they were given in.
  const CypherValue map(
      cypher::CypherMap({{"b", CypherValue(1)}, {"a", CypherValue(cypher::CypherList{2})}}));
  EXPECT_EQ(converted(map), BoltValue(BoltMap{{"a", BoltList{int64_t{2}}}, {"b", int64_t{1}}}));
}

// DateTime and DateTimeZoneId carry the UTC instant (local time less the
// offset); the other kinds their own fields.
TEST(ToBolt, TemporalValues) {
  // 10:00 on 2024-01-01 at offset 7200 is 08:00 UTC: 19,723 days of 86,400 seconds plus 28,800
  // gives 1,704,096,000. Durations split their nanoseconds into seconds rounded down and a
  // remainder that is never negative. So -1 becomes -1 second and 999,999,999, and INT64_MIN
  // becomes -9,223,372,037 seconds and 145,224,192.
  const struct {
    CypherValue value;
    BoltValue expected;
  } cases[] = {
      {cypher::CypherDate{ymd(1970, 1, 1)}, st(kDateTag, {0})},
      {cypher::CypherDate{ymd(1969, 12, 31)}, st(kDateTag, {-1})},
      {cypher::CypherDate{ymd(2024, 1, 1)}, st(kDateTag, {19723})},
      {cypher::CypherLocalTime{1}, st(kLocalTimeTag, {1})},
      {cypher::CypherTime{12 * 3600 * kSec, 3600}, st(kTimeTag, {int64_t{43'200'000'000'000}, 3600})},
      {cypher::CypherLocalDateTime{ymd(1970, 1, 1), kSec + kSec / 2},
       st(kLocalDateTimeTag, {1, 500'000'000})},
      {cypher::CypherLocalDateTime{ymd(1969, 12, 31), 86'399 * kSec}, st(kLocalDateTimeTag, {-1, 0})},
      {cypher::CypherDateTime(ymd(2024, 1, 1), 10 * 3600 * kSec, 7200),
       st(kDateTimeTag, {int64_t{1'704'096'000}, 0, 7200})},
      {cypher::CypherDateTime(ymd(1970, 1, 1), 3600 * kSec, 3600), st(kDateTimeTag, {0, 0, 3600})},
      {cypher::CypherDateTime(ymd(1970, 1, 1), 0, -3600), st(kDateTimeTag, {3600, 0, -3600})},
      {cypher::CypherDateTime(ymd(2024, 1, 1), 10 * 3600 * kSec, 3600, cypher::ZoneName("Europe/Berlin")),
       st(kDateTimeZoneIdTag, {int64_t{1'704'099'600}, 0, "Europe/Berlin"})},
      {cypher::CypherDuration{1, 2, 3 * int64_t{kSec} + 500'000'000},
       st(kDurationTag, {1, 2, 3, 500'000'000})},
      {cypher::CypherDuration{0, 0, -1}, st(kDurationTag, {0, 0, -1, 999'999'999})},
      {cypher::CypherDuration{-1, -2, -3 * int64_t{kSec}}, st(kDurationTag, {-1, -2, -3, 0})},
      {cypher::CypherDuration{0, 0, INT64_MIN}, st(kDurationTag, {0, 0, -9'223'372'037, 145'224'192})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converted(c.value, 5), c.expected) << c.expected.debug_string();
    EXPECT_EQ(converted(c.value, 6), c.expected) << c.expected.debug_string();
  }
}

// Version 6 drops the integer ids and keeps the string ones, so a node shrinks from four fields to
// three and a relationship from eight to five. The string ids start with "4:" for nodes and "5:"
// for relationships.
TEST(ToBolt, NodesAndRelationshipsByMajorVersion) {
  const CypherValue ann = node(7, {"Person"}, core::PropertyMap({{"name", core::PropertyValue("Ann")}}));
  const BoltMap props{{"name", "Ann"}};
  EXPECT_EQ(converted(ann, 5), st(kNodeTag, {7, BoltList{"Person"}, props, "4:7"}));
  EXPECT_EQ(converted(ann, 6), st(kNodeTag, {BoltList{"Person"}, props, "4:7"}));
  const CypherValue knows = edge(3, 1, 2);
  EXPECT_EQ(converted(knows, 5), st(kRelationshipTag, {3, 1, 2, "KNOWS", BoltMap{}, "5:3", "4:1", "4:2"}));
  EXPECT_EQ(converted(knows, 6), st(kRelationshipTag, {"KNOWS", BoltMap{}, "5:3", "4:1", "4:2"}));
}

// Nodes are listed once each, in the order first visited. Each hop then adds two indices: the
// relationship's position from 1, negative if walked from target to source, and the position from
// 0 of the node reached.
TEST(ToBolt, PathsListDistinctNodesAndSignedIndices) {
  // Endpoints are left out of relationships inside a path, because the indices already imply them.
  const auto unbound5 = [](int64_t id) {
    return st(kUnboundRelationshipTag, {id, "KNOWS", BoltMap{}, fmt::format("5:{}", id)});
  };
  const auto node5 = [](int64_t id) {
    return st(kNodeTag, {id, BoltList{}, BoltMap{}, fmt::format("4:{}", id)});
  };
  // a -> b <- c
  const CypherValue abc(cypher::CypherPath{{node(1), node(2), node(3)}, {edge(10, 1, 2), edge(11, 3, 2)}});
  EXPECT_EQ(converted(abc), st(kPathTag, {BoltList{node5(1), node5(2), node5(3)},
                                          BoltList{unbound5(10), unbound5(11)}, BoltList{1, 1, -2, 2}}));
  // a -> b -> a
  const CypherValue aba(cypher::CypherPath{{node(1), node(2), node(1)}, {edge(10, 1, 2), edge(11, 2, 1)}});
  // The second hop follows 11 along its own direction, hence 2, and returns to node 1, which is
  // already listed at position 0.
  EXPECT_EQ(converted(aba), st(kPathTag, {BoltList{node5(1), node5(2)}, BoltList{unbound5(10), unbound5(11)},
                                          BoltList{1, 1, 2, 0}}));
  // The same relationship twice is listed twice.
  const CypherValue back(cypher::CypherPath{{node(1), node(2), node(1)}, {edge(10, 1, 2), edge(10, 1, 2)}});
  // The second hop walks 10 from node 2 back to node 1, against its direction. It is -2 and not
  // -1, because the repeated relationship has a second entry of its own.
  EXPECT_EQ(converted(back), st(kPathTag, {BoltList{node5(1), node5(2)}, BoltList{unbound5(10), unbound5(10)},
                                           BoltList{1, 1, -2, 0}}));
  EXPECT_EQ(converted(CypherValue(cypher::CypherPath{{node(1)}, {}})),
            st(kPathTag, {BoltList{node5(1)}, BoltList{}, BoltList{}}));
  // The version also applies to the nodes inside a path, which lose their integer id too.
  EXPECT_EQ(converted(CypherValue(cypher::CypherPath{{node(1)}, {}}), 6),
            st(kPathTag, {BoltList{st(kNodeTag, {BoltList{}, BoltMap{}, "4:1"})}, BoltList{}, BoltList{}}));
}

TEST(ToBolt, StoredPropertyKinds) {
  // Stored datetimes and durations count milliseconds: -1 becomes second -1 plus 999,000,000
  // nanoseconds, and 1500 becomes 1 second and 500,000,000. A vector is a plain list under 5 and a
  // structure of its own under 6. The last member of a point moves to the front, and 4294967295
  // must stay positive when widened. Text that begins with "__cypher_date:" remains a string and
  // does not become a Date structure.
  const struct {
    core::PropertyValue value;
    BoltValue v5;
    BoltValue v6;
  } cases[] = {
      {core::DateTimeValue{-1}, st(kDateTimeTag, {-1, 999'000'000, 0}),
       st(kDateTimeTag, {-1, 999'000'000, 0})},
      {core::DurationValue{1500}, st(kDurationTag, {0, 0, 1, 500'000'000}),
       st(kDurationTag, {0, 0, 1, 500'000'000})},
      {core::PropertyVector{0.5f, 1.0f, 2.0f}, BoltList{0.5, 1.0, 2.0},
       st(kVectorTag, {BoltValue(BoltList{0.5, 1.0, 2.0})})},
      {core::Point2D{1.5, 2.5, 7}, st(kPoint2DTag, {7, 1.5, 2.5}), st(kPoint2DTag, {7, 1.5, 2.5})},
      {core::Point3D{1, 2, 3, 4294967295u}, st(kPoint3DTag, {int64_t{4294967295}, 1.0, 2.0, 3.0}),
       st(kPoint3DTag, {int64_t{4294967295}, 1.0, 2.0, 3.0})},
      {core::PropertyValue("__cypher_date:2020-01-01"), "__cypher_date:2020-01-01",
       "__cypher_date:2020-01-01"},
      {core::PropertyBytes{1, 255}, wire::BoltBytes{1, 255}, wire::BoltBytes{1, 255}},
      {core::PropertyList{core::PropertyValue(1),
                          core::PropertyValue(core::PropertyMap(
                              std::vector<core::PropertyMap::Entry>{{"k", core::PropertyValue()}}))},
       BoltList{1, BoltMap{{"k", BoltValue()}}}, BoltList{1, BoltMap{{"k", BoltValue()}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(property_to_bolt_value(c.value, 5), c.v5) << c.v5.debug_string();
    EXPECT_EQ(property_to_bolt_value(c.value, 6), c.v6) << c.v6.debug_string();
  }
  const std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(string_slice_to_bolt_values(names), (BoltList{"a", "b"}));
}

TEST(ToBolt, RefusesWhatCannotBeSent) {
  // Returns an empty string if the value was accepted after all, so the comparison of texts fails
  // along with the check here.
  const auto refused = [](const CypherValue& v) {
    auto r = to_bolt_value(v, 5);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(refused(CypherValue(core::NodeId{1})),
            "query error: NodeRef/EdgeRef should be materialized before bolt serialization");
  // A reference is refused inside a container as well, with the same text as at the top level.
  EXPECT_EQ(refused(CypherValue(cypher::CypherList{CypherValue(core::NodeId{1})})),
            "query error: NodeRef/EdgeRef should be materialized before bolt serialization");
  // A path of references, or with a node missing.
  EXPECT_FALSE(to_bolt_value(CypherValue(cypher::CypherPath{{CypherValue(core::NodeId{1})}, {}}), 5));
  // A path needs one node more than it has edges; here node 2 is absent.
  EXPECT_FALSE(to_bolt_value(CypherValue(cypher::CypherPath{{node(1)}, {edge(1, 1, 2)}}), 5));

  // A result nested a million times (as a reduce can build) fails, without
  // exhausting the stack.
  const auto wrap = [](CypherValue v) {
    cypher::CypherList list;
    list.push_back(std::move(v));
    return CypherValue(std::move(list));
  };
  CypherValue deep(1);
  // Each round moves the previous value into a new list, adding one level. Destroying the result
  // at the end of the test has to cope with the same depth.
  for (int i = 0; i < 1'000'000; ++i) deep = wrap(std::move(deep));
  EXPECT_EQ(refused(deep), "query error: value nested deeper than 256 levels cannot be sent");
  CypherValue at_bound(1);
  // The limit is inclusive: a number inside exactly kMaxNesting lists can still be sent.
  for (int i = 0; i < wire::kMaxNesting; ++i) at_bound = wrap(std::move(at_bound));
  EXPECT_TRUE(to_bolt_value(at_bound, 5));
}

}  // namespace
}  // namespace server::bolt::values::tests::to_bolt_test
