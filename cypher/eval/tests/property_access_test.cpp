/*
 * Looks up named components on temporal values, maps, nodes and relationships through
 * temporal_property and checks each answer against a fixed expectation. Each test builds its
 * values, then hands run a table of value, key and expected answer. The values need no graph or
 * query context, so the tables can be read and extended on their own. A key that a value does not
 * have is expected to give null, not an error, and every table holds such rows.
 */
#include "cypher/eval/property_access.h"

#include <gtest/gtest.h>

#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

namespace cypher::eval::tests::property_access_test {
namespace {

using namespace value_builders;

// Nanoseconds in one millisecond, the unit in which the times below are counted, so 500 * kMilli
// is half a second.
constexpr uint64_t kMilli = 1'000'000;

// A nullptr in want stands for the null value, so it marks a key the value does not answer.
struct Case {
  CypherValue value;
  const char* key;
  CypherValue want;
};

// The kind is compared as well as the value, so an integer given where a float is wanted fails
// even if values_equal would let the two match. Expected nulls rely on values_equal counting two
// nulls as equal.
void run(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const CypherValue got = temporal_property(c.value, c.key);
    EXPECT_TRUE(values_equal(got, c.want) && got.kind() == c.want.kind())
        << c.value.fmt_debug() << "." << c.key << " gave " << got.fmt_debug() << ", want "
        << c.want.fmt_debug();
  }
}

// 5 March 2024 is day 31 + 29 + 5 = 65 of a leap year, and in the first quarter the day of the
// quarter is the same number. Weeks follow ISO 8601: Monday is day 1, and 1 January 2021, a
// Friday, still belongs to week 53 of 2020. 17 May is day 30 + 17 = 47 of its quarter.
TEST(TemporalProperty, DateComponents) {
  const CypherValue d = CypherDate{ymd(2024, 3, 5)};
  run({
      {d, "year", 2024},
      {d, "month", 3},
      {d, "day", 5},
      {d, "dayOfWeek", 2},
      {d, "weekDay", 2},
      {d, "week", 10},
      {d, "quarter", 1},
      {d, "ordinalDay", 65},
      {d, "dayOfQuarter", 65},
      {CypherDate{ymd(2021, 1, 1)}, "weekYear", 2020},
      {CypherDate{ymd(2021, 1, 1)}, "week", 53},
      {CypherDate{ymd(2024, 5, 17)}, "dayOfQuarter", 47},
      {CypherDate{ymd(-1, 12, 31)}, "year", -1},
      {d, "hour", nullptr},  // no time keys on a date
      {d, "Year", nullptr},  // case-sensitive
      {d, "epochSeconds", nullptr},
  });
}

TEST(TemporalProperty, TimeAndOffsetComponents) {
  const CypherValue t = CypherLocalTime{hms(10, 30, 15) + 123'456'789};
  const CypherValue with_offset = CypherTime{hms(10, 30, 0), 3600};
  run({
      {t, "hour", 10},
      {t, "minute", 30},
      {t, "second", 15},
      {t, "millisecond", 123},
      {t, "microsecond", 123456},
      {t, "nanosecond", 123456789},
      {t, "offset", nullptr},
      {with_offset, "offset", "+01:00"},
      {with_offset, "timezone", "+01:00"},
      {with_offset, "offsetMinutes", 60},
      {with_offset, "offsetSeconds", 3600},
      {with_offset, "minute", 30},
      {CypherTime{hms(10, 30, 0), 0}, "offset", "Z"},
      {CypherTime{hms(10, 30, 0), -(5 * 3600 + 30 * 60 + 15)}, "offsetMinutes", -330},
      {with_offset, "year", nullptr},
  });
}

// A date-time is built from its local clock reading and offset: midnight at +01:00 has hour 0 but
// an epoch second 3600 lower than midnight UTC. The timezone key gives the zone's name if there is
// one, otherwise the offset's text.
TEST(TemporalProperty, DateTimeComponents) {
  const CypherValue paris = CypherDateTime(ymd(2024, 1, 1), 0, 3600, ZoneName("Europe/Paris"));
  const CypherValue fixed = CypherDateTime(ymd(2024, 1, 1), 0, 3600);
  // Half a second before the epoch. The epoch keys count from 1970 and give -500 ms, while
  // millisecond is read from the clock time 23:59:59.5 and stays 500.
  const CypherValue before_epoch = CypherDateTime(ymd(1969, 12, 31), hms(23, 59, 59) + 500 * kMilli, 0);
  const CypherValue local = CypherLocalDateTime{ymd(1970, 1, 2), hms(0, 0, 1)};
  run({
      {paris, "timezone", "Europe/Paris"},
      {paris, "offset", "+01:00"},
      {paris, "epochSeconds", int64_t{1704063600}},  // 2023-12-31T23:00Z
      {paris, "epochMillis", int64_t{1704063600000}},
      {paris, "year", 2024},
      {paris, "hour", 0},
      {fixed, "timezone", "+01:00"},
      {before_epoch, "epochSeconds", 0},  // truncated toward zero
      {before_epoch, "epochMillis", -500},
      {before_epoch, "millisecond", 500},
      {local, "epochSeconds", 86401},  // read as UTC
      {local, "epochMillis", 86401000},
      {local, "second", 1},
      {local, "timezone", nullptr},
  });
}

// Months, days and nanoseconds are separate amounts that never flow into each other, so the 10
// days add nothing to hours. Plain keys give the total of their group (3 * 60 + 4 = 184 minutes),
// and the "Of" keys give what is left after the larger unit (14 months leave 2 after one year).
TEST(TemporalProperty, DurationComponents) {
  // P1Y2M10DT3H4M5.006S
  const CypherValue d = CypherDuration{14, 10, int64_t(hms(3, 4, 5) + 6 * kMilli)};
  // Years are cut toward zero (-14 / 12 gives -1), but monthsOfYear is a floored remainder, 10,
  // and quartersOfYear follows as 10 / 3 = 3. Years and monthsOfYear therefore cannot be
  // recombined into the total for a negative duration.
  const CypherValue minus_14_months = CypherDuration{-14, 0, 0};
  // Hours round down here, unlike years: -1.5 hours becomes -2, and minutesOfHour is 30, so -2 *
  // 60 + 30 gives back -90. The INT64_MIN row subtracts 1 because C++ division cuts toward zero.
  const CypherValue minus_90_minutes = CypherDuration{0, 0, -int64_t(hms(0, 90, 0))};
  run({
      {d, "years", 1},
      {d, "months", 14},
      {d, "monthsOfYear", 2},
      {d, "quarters", 4},
      {d, "quartersOfYear", 0},
      {d, "monthsOfQuarter", 2},
      {d, "weeks", 1},
      {d, "days", 10},
      {d, "daysOfWeek", 3},
      {d, "hours", 3},
      {d, "minutes", 184},
      {d, "seconds", 11045},
      {d, "minutesOfHour", 4},
      {d, "secondsOfMinute", 5},
      {d, "milliseconds", 11045006},
      {d, "microseconds", 11045006000},
      {d, "nanoseconds", int64_t(hms(3, 4, 5) + 6 * kMilli)},
      {d, "millisecondsOfSecond", 6},
      {d, "microsecondsOfSecond", 6000},
      {d, "nanosecondsOfSecond", 6000000},
      {minus_14_months, "years", -1},
      {minus_14_months, "monthsOfYear", 10},
      {minus_14_months, "quartersOfYear", 3},
      {minus_90_minutes, "hours", -2},
      {minus_90_minutes, "minutes", -90},
      {minus_90_minutes, "minutesOfHour", 30},
      {CypherDuration{0, 0, INT64_MIN}, "hours", INT64_MIN / 3'600'000'000'000 - 1},
      {d, "year", nullptr},
  });
}

TEST(TemporalProperty, MapsEntitiesAndValuesWithoutProperties) {
  const CypherValue node =
      CypherNode{core::NodeId{1}, {"A"}, core::PropertyMap({{"name", core::PropertyValue("n")}})};
  // The property is stored as bytes, yet the lookup must hand out an ordinary list of integers,
  // [7].
  const CypherValue edge =
      CypherEdge{core::EdgeId{2}, "T", core::NodeId{1}, core::NodeId{1},
                 core::PropertyMap({{"w", core::PropertyValue(core::PropertyBytes{7})}})};
  run({
      {M({{"a", 1}}), "a", 1},
      {M({{"a", 1}}), "b", nullptr},
      {M({{"a", L({1, 2})}}), "a", L({1, 2})},
      {node, "name", "n"},
      {node, "missing", nullptr},
      {edge, "w", L({7})},  // converted from the stored form
      {"text", "a", nullptr},
      {L({1}), "a", nullptr},
      {nullptr, "a", nullptr},
      {42, "a", nullptr},
      {CypherValue(core::NodeId{1}), "name", nullptr},  // references are resolved by the caller
  });
}

}  // namespace
}  // namespace cypher::eval::tests::property_access_test
