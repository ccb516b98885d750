/*
 * Pins down how query values turn into stored property values, and which ones are refused. A
 * single value goes through is_storable_value and value_to_property, and a whole property set
 * through value_to_property_map. Temporal values are also read back with
 * stored_values::from_property, so the writer and the reader have to agree on the tagged text. The
 * expectations are exact texts, values and error messages, so a change of the stored format shows
 * up here.
 */
#include "cypher/operators/write/property_values.h"

#include <gtest/gtest.h>

#include "cypher/stored_values/stored_values.h"
#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

namespace cypher::operators::write::tests::property_values_test {
namespace {

using namespace cypher::value_builders;
using core::PropertyValue;

// Nanoseconds in a minute, as an unsigned number. The duration cases cast it to int64_t before
// multiplying because -90 times an unsigned value would wrap round to a huge positive one.
constexpr uint64_t kMinute = 60 * kNanosPerSecond;

// Each case fixes one formatting rule. Zero seconds are left out (09:30) and fractions lose their
// trailing zeros, so 120'000'000 ns gives .12. Years past four digits take a plus sign. In
// durations 14 months become 1Y2M, each part carries its own minus sign, and hours don't carry
// into days: 49 hours stay PT49H.
TEST(PropertyValues, TemporalValuesAreStoredAsTaggedText) {
  const struct {
    CypherValue value;
    const char* stored;
  } cases[] = {
      {CypherDate{ymd(2024, 3, 5)}, "__cypher_date:2024-03-05"},
      {CypherDate{ymd(12345, 1, 1)}, "__cypher_date:+12345-01-01"},
      {CypherDate{ymd(-44, 3, 15)}, "__cypher_date:-0044-03-15"},
      {CypherLocalTime{hms(9, 30, 0)}, "__cypher_localtime:09:30"},
      {CypherLocalTime{hms(9, 30, 0) + 120'000'000}, "__cypher_localtime:09:30:00.12"},
      {CypherLocalTime{1}, "__cypher_localtime:00:00:00.000000001"},
      {CypherTime{hms(23, 59, 59), 5 * 3600 + 30 * 60}, "__cypher_time:23:59:59+05:30"},
      {CypherTime{hms(8, 0, 0), 0}, "__cypher_time:08:00Z"},
      {CypherTime{hms(8, 0, 0), -(3 * 3600 + 30 * 60 + 15)}, "__cypher_time:08:00-03:30:15"},
      {CypherLocalDateTime{ymd(2024, 1, 1), hms(10, 0, 0)}, "__cypher_localdatetime:2024-01-01T10:00"},
      {CypherDateTime(ymd(2024, 1, 1), hms(10, 0, 0), 3600, ZoneName("Europe/Paris")),
       "__cypher_datetime:2024-01-01T10:00+01:00[Europe/Paris]"},
      {CypherDateTime(ymd(2024, 1, 1), hms(10, 0, 0), 0), "__cypher_datetime:2024-01-01T10:00Z"},
      {CypherDuration{14, 3, 90 * static_cast<int64_t>(kMinute)}, "__cypher_duration:P1Y2M3DT1H30M"},
      {CypherDuration{-14, 0, 0}, "__cypher_duration:P-1Y-2M"},
      {CypherDuration{0, 0, -90 * static_cast<int64_t>(kMinute)}, "__cypher_duration:PT-1H-30M"},
      {CypherDuration{0, 0, 1'500'000'000}, "__cypher_duration:PT1.5S"},
      {CypherDuration{0, 0, 49 * 60 * static_cast<int64_t>(kMinute)}, "__cypher_duration:PT49H"},
      {CypherDuration{0, 0, 0}, "__cypher_duration:PT0S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_TRUE(is_storable_value(c.value));
    EXPECT_EQ(value_to_property(c.value), PropertyValue(c.stored));
    // The reader gives the same value back.
    const CypherValue back = stored_values::from_property(PropertyValue(c.stored));
    // The kind is compared as well as the value, so a text that came back as a plain string
    // instead of a temporal value is reported as such.
    EXPECT_EQ(back.kind(), c.value.kind());
    EXPECT_TRUE(values_equal(back, c.value)) << back.fmt_debug();
  }
  // Inside a list the temporal value is a tagged string too.
  EXPECT_EQ(value_to_property(L({1, CypherDate{ymd(2024, 1, 1)}})),
            PropertyValue(core::PropertyList{PropertyValue(1), PropertyValue("__cypher_date:2024-01-01")}));
}

// The two functions differ on maps: is_storable_value refuses one, alone or in a list, while
// value_to_property converts it as long as everything inside converts.
TEST(PropertyValues, WhatCanBeStored) {
  const CypherValue node = CypherNode{core::NodeId{1}, {"A"}, core::PropertyMap({{"x", PropertyValue(1)}})};
  EXPECT_TRUE(is_storable_value(L({1, nullptr, L({2, 3})})));
  EXPECT_EQ(value_to_property(L({1, nullptr, L({2, 3})})),
            PropertyValue(
                core::PropertyList{PropertyValue(1), PropertyValue(),
                                   PropertyValue(core::PropertyList{PropertyValue(2), PropertyValue(3)})}));
  EXPECT_TRUE(is_storable_value(L({})));
  EXPECT_FALSE(is_storable_value(L({1, M({{"a", 1}})})));
  EXPECT_FALSE(is_storable_value(M({{"a", 1}})));
  EXPECT_FALSE(is_storable_value(node));
  EXPECT_FALSE(is_storable_value(CypherValue(core::NodeId{3})));
  // One entity anywhere inside fails the whole conversion; no partial list or map comes back.
  EXPECT_FALSE(value_to_property(L({1, node})).has_value());
  EXPECT_FALSE(value_to_property(M({{"a", CypherValue(core::NodeId{3})}})).has_value());
  // A nested map keeps its null entries.
  EXPECT_EQ(value_to_property(M({{"a", nullptr}, {"b", 1}})),
            PropertyValue(core::PropertyMap({{"a", PropertyValue()}, {"b", PropertyValue(1)}})));
}

// The limit is tested from both sides: 63 is the last depth accepted and 64 the first refused. The
// depth of 100'000 must end in an ordinary failure, also when it sits under a map key, where it
// becomes a type error.
TEST(PropertyValues, NestingDeeperThanTheStoreKeepsIsRefused) {
  // The store keeps 64 levels; a runtime value may nest a million.
  EXPECT_TRUE(is_storable_value(nested_lists(63)));
  EXPECT_TRUE(value_to_property(nested_lists(63)).has_value());
  EXPECT_FALSE(is_storable_value(nested_lists(64)));
  EXPECT_FALSE(value_to_property(nested_lists(100'000)).has_value());
  auto map = value_to_property_map(M({{"deep", nested_lists(100'000)}}));
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().kind(), QueryError::Kind::Type);
}

// Null entries are dropped only at the top level of the map here, whereas value_to_property keeps
// them in a nested map.
TEST(PropertyValues, PropertyMaps) {
  auto map = value_to_property_map(M({{"a", nullptr}, {"b", 1}}));
  ASSERT_TRUE(map.has_value());
  // Null entries go.
  EXPECT_EQ(*map, core::PropertyMap({{"b", PropertyValue(1)}}));
  // An entity, alone or inside a list or map, is refused as SET of one
  // property refuses it, never stored as null.
  for (const CypherValue& unstorable :
       {CypherValue(core::NodeId{4}), CypherValue(CypherList{CypherValue(1), CypherValue(core::NodeId{4})}),
        M({{"x", CypherValue(core::NodeId{4})}})}) {
    // The storable entry b stands beside the bad one to show that a single bad entry refuses the
    // whole map.
    auto refused = value_to_property_map(M({{"b", 1}, {"n", unstorable}}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Type);
  }

  auto empty = value_to_property_map(M({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A full node or relationship can serve as the source of a map: only its properties are taken,
  // without labels, type or ends.
  const core::PropertyMap props({{"x", PropertyValue(1)}});
  auto from_node = value_to_property_map(CypherNode{core::NodeId{1}, {"A"}, props});
  ASSERT_TRUE(from_node.has_value());
  EXPECT_EQ(*from_node, props);
  auto from_edge =
      value_to_property_map(CypherEdge{core::EdgeId{1}, "T", core::NodeId{1}, core::NodeId{2}, props});
  ASSERT_TRUE(from_edge.has_value());
  EXPECT_EQ(*from_edge, props);

  // A bare NodeId or CypherEdgeRef is refused although the full CypherNode and CypherEdge above
  // are accepted, and the message calls them NODE and RELATIONSHIP.
  const struct {
    CypherValue value;
    const char* type;
  } refused[] = {
      {CypherValue(), "NULL"},
      {CypherValue(1), "INTEGER"},
      {CypherValue(core::NodeId{1}), "NODE"},
      {CypherValue(CypherEdgeRef{core::EdgeId{1}, core::EdgeTypeId{0}, core::NodeId{1}, core::NodeId{2}}),
       "RELATIONSHIP"},
      {L({1}), "LIST"}};
  for (const auto& r : refused) {
    auto result = value_to_property_map(r.value);
    ASSERT_FALSE(result.has_value()) << r.type;
    EXPECT_EQ(result.error().kind(), QueryError::Kind::Type);
    EXPECT_EQ(result.error().message(),
              std::string("type error: expected map for properties, got ") + r.type);
  }
}

}  // namespace
}  // namespace cypher::operators::write::tests::property_values_test
