/*
 * Checks the conversion of Bolt parameters through from_bolt_value, by value for accepted input
 * and by exact text for refused input. Inputs are built in memory, without wire decoding, and go
 * through one of two helpers: converted() expects success, refusal() expects a protocol error. The
 * cases lean on boundaries: negative instants, carries, 64-bit limits, missing or mistyped fields
 * and nesting depth. Node, Relationship and Path appear here only with too few fields.
 */
#include "server/bolt/values/from_bolt.h"

#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "server/bolt/values/structure_tags.h"

namespace server::bolt::values::tests::from_bolt_test {
namespace {

using cypher::CalendarDate;
using cypher::CypherValue;
using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;
using Kind = CypherValue::Kind;

// As an int64_t it keeps products such as 86'400 * kSec in 64-bit arithmetic.
constexpr int64_t kSec = 1'000'000'000;

// Dereferences without a check, so the arguments must form a real date within the range.
CalendarDate ymd(int64_t y, int64_t m, int64_t d) { return *CalendarDate::from_ymd(y, m, d); }
BoltValue st(uint8_t tag, BoltList fields) { return BoltValue::structure(tag, std::move(fields)); }

// A refusal is recorded as a failure and null is returned, so the test goes on; a following
// as_...() call then works on a null value.
CypherValue converted(const BoltValue& v) {
  auto r = from_bolt_value(v);
  EXPECT_TRUE(r) << v.debug_string() << ": " << r.error().message();
  return r ? std::move(*r) : CypherValue();
}

// An accepted value yields "accepted", which matches no expected text, so the comparison fails
// with a readable message.
std::string refusal(const BoltValue& v) {
  auto r = from_bolt_value(v);
  if (r) return "accepted";
  EXPECT_TRUE(r.error().is<ServerError::Protocol>());
  return r.error().get_if<ServerError::Protocol>()->message;
}

TEST(FromBolt, ScalarsBytesListsAndMaps) {
  EXPECT_TRUE(converted(BoltValue()).is_null());
  EXPECT_EQ(converted(INT64_MIN).as_int(), INT64_MIN);
  // A NaN differs from itself under ==, so the bits are compared; the low bits 0x123 show that the
  // payload survives too.
  const double nan = std::bit_cast<double>(0x7FF8000000000123ull);
  EXPECT_EQ(std::bit_cast<uint64_t>(converted(nan).as_float()), 0x7FF8000000000123ull);
  EXPECT_EQ(converted("é").as_string(), "é");

  // 0x80 and 0xFF would come out as -128 and -1 if the bytes were sign-extended.
  const CypherValue bytes = converted(wire::BoltBytes{0x00, 0x7F, 0x80, 0xFF});
  ASSERT_EQ(bytes.kind(), Kind::List);
  std::vector<int64_t> ints;
  for (const CypherValue& b : bytes.as_list()) ints.push_back(b.as_int());
  EXPECT_EQ(ints, (std::vector<int64_t>{0, 127, 128, 255}));
  EXPECT_TRUE(converted(wire::BoltBytes{}).as_list().empty());

  // The last of a repeated key wins; keys come out in byte order.
  const CypherValue map = converted(BoltMap{{"b", 1}, {"a", 1}, {"ab", 3}, {"a", 2}});
  // Collected by iteration, since find() alone would not show the order or a leftover repeat.
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(map.as_map().find("a")->as_int(), 2);

  // Tag 0x00 gives null, with or without fields.
  EXPECT_TRUE(converted(st(0x00, {})).is_null());
  EXPECT_TRUE(converted(st(0x00, {1, "x"})).is_null());
}

TEST(FromBolt, TemporalStructures) {
  const auto datetime = [](const CypherValue& v) { return v.as_datetime(); };
  EXPECT_EQ(converted(st(kDateTag, {0})).as_date().date, ymd(1970, 1, 1));
  EXPECT_EQ(converted(st(kDateTag, {-1})).as_date().date, ymd(1969, 12, 31));
  EXPECT_EQ(converted(st(kDateTag, {19723})).as_date().date, ymd(2024, 1, 1));
  EXPECT_EQ(converted(st(kLocalTimeTag, {1})).as_local_time().nanos, 1u);
  // The time stays at noon: a Time's offset is stored beside it and not applied.
  EXPECT_EQ(converted(st(kTimeTag, {43'200 * kSec, -3600})).as_time(),
            (cypher::CypherTime{43'200 * kSec, -3600}));
  // Second -1 falls on the day before the epoch, at second 86,399.
  EXPECT_EQ(converted(st(kLocalDateTimeTag, {-1, 0})).as_local_datetime(),
            (cypher::CypherLocalDateTime{ymd(1969, 12, 31), 86'399 * kSec}));
  // The nanoseconds field is left out and reads as 0.
  EXPECT_EQ(converted(st(kLocalDateTimeTag, {1})).as_local_datetime(),
            (cypher::CypherLocalDateTime{ymd(1970, 1, 1), kSec}));
  // Nanoseconds outside one second carry into the seconds.
  EXPECT_EQ(converted(st(kLocalDateTimeTag, {0, -1})).as_local_datetime(),
            (cypher::CypherLocalDateTime{ymd(1969, 12, 31), 86'400 * kSec - 1}));
  // 2 × 10^9 + 5 ns carries 2 seconds and leaves 5 ns.
  EXPECT_EQ(converted(st(kLocalDateTimeTag, {0, 2 * kSec + 5})).as_local_datetime(),
            (cypher::CypherLocalDateTime{ymd(1970, 1, 1), 2 * kSec + 5}));

  // DateTime seconds are the UTC instant: 08:00Z at +02:00 is 10:00 local.
  EXPECT_EQ(datetime(converted(st(kDateTimeTag, {int64_t{1'704'096'000}, 0, 7200}))),
            cypher::CypherDateTime(ymd(2024, 1, 1), 10 * 3600 * kSec, 7200));
  // Here the instant is the epoch itself, so the local time equals the offset: 01:00.
  EXPECT_EQ(datetime(converted(st(kDateTimeTag, {0, 0, 3600}))),
            cypher::CypherDateTime(ymd(1970, 1, 1), 3600 * kSec, 3600));
  // A string in the nanoseconds field counts as 0. The offset moves second 0 to -3600, which is
  // day -1 at second 82,800, or 23:00.
  EXPECT_EQ(datetime(converted(st(kDateTimeTag, {0, "x", -3600}))),
            cypher::CypherDateTime(ymd(1969, 12, 31), 23 * 3600 * kSec, -3600));
  // A zone id takes its zone's offset at the instant: winter and summer.
  EXPECT_EQ(
      datetime(converted(st(kDateTimeZoneIdTag, {int64_t{1'704'099'600}, 0, "Europe/Berlin"}))),
      cypher::CypherDateTime(ymd(2024, 1, 1), 10 * 3600 * kSec, 3600, cypher::ZoneName("Europe/Berlin")));
  // 08:00 UTC on 1 July. Berlin is at +02:00 then, so the local time is 10:00, the same as in the
  // winter case, where 09:00 UTC meets +01:00.
  const int64_t july_8z = ymd(2024, 7, 1).days_since_epoch() * 86'400 + 8 * 3600;
  EXPECT_EQ(
      datetime(converted(st(kDateTimeZoneIdTag, {july_8z, 5, "Europe/Berlin"}))),
      cypher::CypherDateTime(ymd(2024, 7, 1), 10 * 3600 * kSec + 5, 7200, cypher::ZoneName("Europe/Berlin")));

  // With each field missing, each part is 0.
  EXPECT_EQ(converted(st(kDurationTag, {})).as_duration(), (cypher::CypherDuration{0, 0, 0}));
  EXPECT_EQ(converted(st(kDurationTag, {1, 2, 3, 4})).as_duration(),
            (cypher::CypherDuration{1, 2, 3 * kSec + 4}));
  // The string in field 1 reads as 0, while field 2 is still taken.
  EXPECT_EQ(converted(st(kDurationTag, {"x", 2})).as_duration(), (cypher::CypherDuration{0, 2, 0}));
}

TEST(FromBolt, PointsAndVectors) {
  // The x coordinate is sent as the integer 3 and must come out as the float 3.0.
  const CypherValue p = converted(st(kPoint2DTag, {1, 3, 2.5}));
  EXPECT_EQ(p.as_map().find("srid")->as_int(), 1);
  EXPECT_EQ(p.as_map().find("x")->as_float(), 3.0);
  EXPECT_EQ(p.as_map().find("y")->as_float(), 2.5);
  EXPECT_EQ(converted(st(kPoint3DTag, {7, 1.0, 2.0, 3})).as_map().find("z")->as_float(), 3.0);
  const CypherValue v = converted(st(kVectorTag, {BoltValue(BoltList{"a", 1, 2.5, BoltValue()})}));
  // Stops the test on a wrong size, because the lines below index up to 3.
  ASSERT_EQ(v.as_list().size(), 4u);
  EXPECT_TRUE(v.as_list()[0].is_null());
  EXPECT_EQ(v.as_list()[1].as_float(), 1.0);
  EXPECT_EQ(v.as_list()[2].as_float(), 2.5);
  EXPECT_TRUE(v.as_list()[3].is_null());
}

// Several rows differ in one field only, to pin which check answers first: a Time without fields
// is "invalid Time", one with a valid time but no offset is "invalid Time offset".
TEST(FromBolt, RefusalsOfScalarStructures) {
  // Some rows guard the arithmetic. An offset of 2^32 + 3600 would look like 3600 if narrowed too
  // early. INT64_MAX seconds plus offset 3600 overflows the addition. INT64_MAX / kSec is
  // 9,223,372,036 s, which fits alone, but INT64_MAX ns carries as many seconds again and the
  // product no longer fits. Day 95,026,237 is 262143-01-01, one day past the last date allowed.
  const struct {
    BoltValue value;
    // The full message, compared as a whole.
    const char* text;
  } cases[] = {
      {BoltList{1, 2, st(0x46, {})}, "unsupported structure tag 0x46 in parameter"},
      {st(0x0A, {}), "unsupported structure tag 0x0A in parameter"},
      {st(kDateTag, {1.0}), "invalid Date structure"},
      {st(kDateTag, {}), "invalid Date structure"},
      {st(kDateTag, {int64_t{95'026'237}}), "Date out of range"},
      {st(kDateTag, {int64_t{-96'465'294}}), "Date out of range"},
      {st(kDateTag, {INT64_MIN}), "Date out of range"},
      {st(kTimeTag, {}), "invalid Time"},
      {st(kTimeTag, {1}), "invalid Time offset"},
      {st(kTimeTag, {-1, 0}), "invalid Time"},
      {st(kTimeTag, {86'400 * kSec, 0}), "invalid Time"},
      {st(kTimeTag, {0, (int64_t{1} << 32) + 3600}), "invalid Time offset"},
      {st(kTimeTag, {0, 18 * 3600 + 1}), "invalid Time offset"},
      {st(kLocalTimeTag, {"x"}), "invalid LocalTime"},
      {st(kLocalTimeTag, {INT64_MIN}), "invalid LocalTime"},
      {st(kLocalDateTimeTag, {}), "invalid LocalDateTime"},
      {st(kLocalDateTimeTag, {INT64_MAX, 0}), "LocalDateTime out of range"},
      {st(kLocalDateTimeTag, {INT64_MAX, INT64_MAX}), "LocalDateTime out of range"},
      {st(kLocalDateTimeTag, {INT64_MIN, INT64_MIN}), "LocalDateTime out of range"},
      {st(kDateTimeTag, {0.5, 0, 0}), "invalid DateTime"},
      {st(kDateTimeTag, {0, 0}), "invalid DateTime offset"},
      {st(kDateTimeTag, {0, 0, "+01:00"}), "invalid DateTime offset"},
      {st(kDateTimeTag, {0, 0, -18 * 3600 - 1}), "invalid DateTime offset"},
      {st(kDateTimeTag, {INT64_MAX, 0, 3600}), "DateTime out of range"},
      {st(kDateTimeZoneIdTag, {0, 0, 1}), "invalid DateTime tz name"},
      {st(kDateTimeZoneIdTag, {0, 0}), "invalid DateTime tz name"},
      {st(kDateTimeZoneIdTag, {0, 0, "Nowhere/Atlantis"}), "invalid DateTime tz name"},
      {st(kDateTimeZoneIdTag, {INT64_MIN, 0, "UTC"}), "DateTime out of range"},
      {st(kDurationTag, {0, 0, INT64_MAX / 1000}), "Duration out of range"},
      {st(kDurationTag, {0, 0, INT64_MAX / kSec, INT64_MAX}), "Duration out of range"},
      {st(kPoint2DTag, {1, 3}), "invalid Point2D y"},
      {st(kPoint2DTag, {1.0, 3, 2.5}), "invalid Point2D srid"},
      {st(kPoint2DTag, {1, "x", 2.5}), "invalid Point2D x"},
      {st(kPoint3DTag, {1, 2, 3}), "invalid Point3D z"},
      {st(kVectorTag, {1.5}), "invalid Vector structure"},
      {st(kVectorTag, {}), "invalid Vector structure"},
      {st(kNodeTag, {1, BoltList{}, BoltMap{}}), "invalid Node structure"},
      {st(kRelationshipTag, {1, 2, 3, "T", BoltMap{}, "5:1", "4:2"}), "invalid Relationship structure"},
      {st(kUnboundRelationshipTag, {1, "T", BoltMap{}}), "invalid UnboundRelationship structure"},
      {st(kPathTag, {BoltList{}, BoltList{}}), "invalid Path structure"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the debug text tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.value), c.text) << c.value.debug_string();
}

// 300 lists around an integer exceed the limit of 256, so the conversion stops at the 257th list
// and does not reach the integer. The exact boundary is not pinned here.
TEST(FromBolt, NestingIsBounded) {
  // Built from the inside out: each round wraps the value so far in one more list.
  BoltValue deep = 1;
  for (int i = 0; i < 300; ++i) {
    BoltList list;
    // Moved in with push_back, because a braced initializer list would copy the nested value in
    // each round.
    list.push_back(std::move(deep));
    deep = BoltValue(std::move(list));
  }
  EXPECT_EQ(refusal(deep), "parameter nested deeper than 256 levels");
}

}  // namespace
}  // namespace server::bolt::values::tests::from_bolt_test
