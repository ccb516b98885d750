/*
 * Checks truncation of temporal values by comparing rendered text with literals, one table row per
 * case. The first test works on bare calendar dates; the others call the value-level functions,
 * whose last argument points to a map of overrides, or is null when there are none. Their results
 * go through show(), which gives the kind and text of a value or the message of an error, so that
 * refusals can stand in the same table as successes.
 */
#include "cypher/temporal/truncation.h"

#include <gtest/gtest.h>

#include <limits>

#include "cypher/temporal/tests/temporal_test_support.h"
#include "cypher/tests/value_builders.h"

namespace cypher::temporal::tests::truncation_test {
namespace {

using namespace test_support;
using value_builders::M;

TEST(TruncateDate, EveryUnit) {
  struct Case {
    const char* date;
    const char* unit;
    const char* expected;
  };
  // Dropping a negative year's remainder moves the result later than the input: -262143 to a
  // millennium gives -262000, where rounding down would give -263000, before the first supported
  // date. Weeks run from Monday: 2024-03-04 is one and stays, while Sunday 2024-03-10 goes back
  // six days to it. 2021-01-01 is a Friday in week 53 of week-year 2020, whose week 1 begins on
  // Monday 2019-12-30.
  const Case cases[] = {
      {"2024-05-17", "millennium", "2000-01-01"},
      {"2024-05-17", "century", "2000-01-01"},
      {"2024-05-17", "decade", "2020-01-01"},
      {"-0015-05-17", "decade", "-0010-01-01"},  // toward zero
      {"-1999-05-17", "millennium", "-1000-01-01"},
      {"2024-05-17", "year", "2024-01-01"},
      {"2021-01-01", "weekyear", "2019-12-30"},  // ISO week-year 2020
      {"2024-05-17", "quarter", "2024-04-01"},
      {"2024-12-31", "quarter", "2024-10-01"},
      {"2024-05-17", "month", "2024-05-01"},
      {"2024-03-07", "week", "2024-03-04"},
      {"2024-03-04", "week", "2024-03-04"},
      {"2024-03-10", "week", "2024-03-04"},
      {"2024-05-17", "day", "2024-05-17"},
      {"+262142-12-31", "weekyear", "+262142-12-31"},  // a Monday, starting week-year 262143
      {"-262143-01-02", "millennium", "-262000-01-01"},
  };
  for (const Case& c : cases) {
    auto got = truncate_date(parse_date(c.date).value(), c.unit);
    // The streamed operands are evaluated only when the assertion fails, so error() is not asked
    // of a success. ASSERT rather than EXPECT ends the test there, before the next line would read
    // a value out of a failed result.
    ASSERT_TRUE(got) << c.date << " " << c.unit << ": " << got.error().message();
    EXPECT_EQ(date_text(*got), c.expected) << c.date << " " << c.unit;
  }
  // -262143-01-01 is a Thursday: its week and week-year start before the
  // supported dates.
  const CalendarDate first = CalendarDate::min();
  // The Monday of that week is three days earlier, 29 December of the year before. Week 1 of the
  // week-year begins on the same Monday, so both units give the same error.
  EXPECT_EQ(truncate_date(first, "week").error().message(), "type error: invalid truncated date");
  EXPECT_EQ(truncate_date(first, "weekyear").error().message(), "type error: invalid truncated date");
  EXPECT_EQ(truncate_date(first, "nanosecond").error().message(),
            "type error: unsupported date truncation unit: nanosecond");
  // Units are matched with their letter case: "month" is a unit, "Month" is not, and the message
  // repeats the word as given.
  EXPECT_EQ(truncate_date(first, "Month").error().message(),
            "type error: unsupported date truncation unit: Month");
}

// A change of kind keeps the clock reading and converts nothing to UTC: "minute" on 10:45:30+05:00
// gives local time 10:45, not 05:45. A plain date counts as midnight at offset zero for
// truncate_time, but truncate_localtime refuses it. Digits below the unit are cut, not rounded:
// .123456789 becomes .123456 at "microsecond".
TEST(TruncateTime, UnitsAndKinds) {
  // Passed by address to show that an empty map gives a plain truncation, as a null pointer does.
  const CypherMap none;
  // The message depends on the function as well as the unit: truncate_localtime reports
  // "nanosecond" as a time unit, truncate_localdatetime as a date unit. The calls run while the
  // table is built, ahead of the comparisons.
  std::vector<std::pair<std::string, const char*>> cases = {
      {show(truncate_datetime("hour", DT("2024-03-05T10:45:30.5+01:00"), nullptr)),
       "DateTime 2024-03-05T10:00+01:00"},
      {show(truncate_localtime("second", LT("10:45:30.5"), nullptr)), "LocalTime 10:45:30"},
      {show(truncate_localtime("millisecond", LT("10:45:30.123456789"), nullptr)), "LocalTime 10:45:30.123"},
      {show(truncate_localtime("microsecond", LT("10:45:30.123456789"), nullptr)),
       "LocalTime 10:45:30.123456"},
      {show(truncate_localtime("day", LT("10:45"), nullptr)), "LocalTime 00:00"},
      {show(truncate_localtime("minute", DT("2024-03-05T10:45:30+05:00"), nullptr)), "LocalTime 10:45"},
      {show(truncate_localdatetime("weekyear", LDT("2021-01-01T10:00"), nullptr)),
       "LocalDateTime 2019-12-30T00:00"},
      {show(truncate_localdatetime("week", D("2024-03-07"), nullptr)), "LocalDateTime 2024-03-04T00:00"},
      {show(truncate_localdatetime("hour", DT("2024-03-05T10:45+05:00"), nullptr)),
       "LocalDateTime 2024-03-05T10:00"},
      {show(truncate_localtime("nanosecond", LT("10:00"), nullptr)),
       "type error: unsupported time truncation unit: nanosecond"},
      {show(truncate_localdatetime("nanosecond", LDT("2024-01-01T10:00"), nullptr)),
       "type error: unsupported date truncation unit: nanosecond"},
      {show(truncate_localtime("hour", D("2024-01-01"), nullptr)),
       "type error: truncation requires a time-like temporal value"},
      {show(truncate_time("hour", D("2024-01-01"), nullptr)), "Time 00:00Z"},
      {show(truncate_time("hour", T("10:45+05:30"), nullptr)), "Time 10:00+05:30"},
      {show(truncate_time("week", T("10:45+05:30"), nullptr)),
       "type error: unsupported time truncation unit: week"},
      {show(truncate_time("hour", DUR("PT1H"), nullptr)),
       "type error: truncation requires a time-like temporal value"},
      {show(truncate_localdatetime("day", LT("10:00"), nullptr)),
       "type error: truncation requires a datetime-like temporal value"},
      {show(truncate_datetime("day", CypherValue(), nullptr)),
       "type error: truncation requires a datetime-like temporal value"},
      {show(truncate_datetime("day", D("2024-01-01"), &none)), "DateTime 2024-01-01T00:00Z"},
      {show(truncate_datetime("week", LDT("-262143-01-01T10:00"), nullptr)),
       "type error: invalid truncated date"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// Overrides fill in fields smaller than the unit. One that cannot be used is ignored, so these
// rows expect the plain truncation for it and not an error.
TEST(TruncateTime, Overrides) {
  // The map is lent by address for the length of the call: the M(...) temporary that owns it
  // outlives the call, and show() has turned the result into a string before the temporary goes.
  auto with = [](auto truncate, const char* unit, const CypherValue& value, const CypherValue& overrides) {
    return show(truncate(unit, value, &overrides.as_map()));
  };
  const auto ldt = [](auto... a) { return truncate_localdatetime(a...); };
  const auto lt = [](auto... a) { return truncate_localtime(a...); };
  const auto dt = [](auto... a) { return truncate_datetime(a...); };
  const auto t = [](auto... a) { return truncate_time(a...); };
  // Minutes are added to the truncated time: 10:00 plus 75 is 11:15, but 23:00 plus 75 would pass
  // midnight, so 23:00 stays. Numbers must be integers; 30.0 is ignored. Under "week", dayOfWeek 3
  // picks Wednesday 2024-03-06, and a day given beside it wins. A timezone override leaves the
  // clock reading alone and replaces offset and zone, so 00:00+01:00[Europe/Paris] becomes
  // 00:00+05:00, another instant.
  std::vector<std::pair<std::string, const char*>> cases = {
      {with(lt, "hour", LT("10:45"), M({{"minute", 30}})), "LocalTime 10:30"},
      {with(lt, "hour", LT("10:45"), M({{"minute", 75}})), "LocalTime 11:15"},  // added, not bounded
      {with(lt, "hour", LT("10:45"), M({{"hour", 3}})), "LocalTime 10:00"},     // not below the unit
      {with(lt, "minute", LT("10:45:30"), M({{"second", 5}, {"nanosecond", 7}})),
       "LocalTime 10:45:05.000000007"},
      {with(lt, "hour", LT("10:45"), M({{"minute", 30.0}})), "LocalTime 10:00"},
      // Past either end of the day the override is dropped, like an invalid one.
      {with(lt, "hour", LT("23:45"), M({{"minute", 75}})), "LocalTime 23:00"},
      {with(lt, "hour", LT("00:45"), M({{"minute", -75}})), "LocalTime 00:00"},
      {with(lt, "hour", LT("00:45"), M({{"minute", std::numeric_limits<int64_t>::max()}})),
       "LocalTime 00:00"},
      {with(ldt, "month", LDT("2024-05-17T10:00"), M({{"day", 15}})), "LocalDateTime 2024-05-15T00:00"},
      {with(ldt, "month", LDT("2024-04-17T10:00"), M({{"day", 31}})), "LocalDateTime 2024-04-01T00:00"},
      {with(ldt, "month", LDT("2024-05-17T10:00"), M({{"year", 2000}})), "LocalDateTime 2024-05-01T00:00"},
      {with(ldt, "month", LDT("2024-05-17T10:00"), M({{"day", 15.0}})), "LocalDateTime 2024-05-01T00:00"},
      {with(ldt, "month", LDT("2024-05-17T10:00"), M({{"month", 2}})), "LocalDateTime 2024-05-01T00:00"},
      {with(ldt, "year", LDT("2024-05-17T10:00"), M({{"month", 2}, {"day", 29}})),
       "LocalDateTime 2024-02-29T00:00"},
      {with(ldt, "year", LDT("2024-05-17T10:00"), M({{"month", 13}})), "LocalDateTime 2024-01-01T00:00"},
      {with(ldt, "week", LDT("2024-03-07T10:00"), M({{"dayOfWeek", 3}, {"day", 10}})),
       "LocalDateTime 2024-03-10T00:00"},
      {with(ldt, "week", LDT("2024-03-07T10:00"), M({{"dayOfWeek", 3}})), "LocalDateTime 2024-03-06T00:00"},
      {with(ldt, "day", LDT("2024-03-07T10:00"), M({{"hour", 5}, {"minute", 5}})),
       "LocalDateTime 2024-03-07T00:05"},
      {with(ldt, "hour", LDT("2024-03-07T10:45"), M({{"minute", 5}, {"day", 1}})),
       "LocalDateTime 2024-03-07T10:05"},
      {with(dt, "day", DT("2024-03-31T12:00[Europe/Paris]"), M({})),
       "DateTime 2024-03-31T00:00+01:00[Europe/Paris]"},
      {with(dt, "day", DT("2024-03-31T12:00[Europe/Paris]"), M({{"timezone", "+05:00"}})),
       "DateTime 2024-03-31T00:00+05:00"},
      // An unknown zone or a malformed offset is ignored, like other bad overrides.
      {with(dt, "day", DT("2024-03-31T12:00[Europe/Paris]"), M({{"timezone", "Nowhere/Zone"}})),
       "DateTime 2024-03-31T00:00+01:00[Europe/Paris]"},
      {with(dt, "day", DT("2024-03-31T12:00[Europe/Paris]"), M({{"timezone", "+5"}})),
       "DateTime 2024-03-31T00:00+01:00[Europe/Paris]"},
      // A named zone's offset at the truncated local time, whatever the date today.
      {with(dt, "day", DT("2024-07-01T12:00Z"), M({{"timezone", "Europe/Paris"}})),
       "DateTime 2024-07-01T00:00+02:00[Europe/Paris]"},
      {with(dt, "day", DT("2024-01-10T12:00Z"), M({{"timezone", "Europe/Paris"}})),
       "DateTime 2024-01-10T00:00+01:00[Europe/Paris]"},
      {with(dt, "day", DT("2024-03-31T12:00+02:00"), M({{"timezone", "Asia/Kolkata"}})),
       "DateTime 2024-03-31T00:00+05:30[Asia/Kolkata]"},
      {with(dt, "day", DT("2024-03-31T12:00+02:00"), M({{"timezone", "a]b"}})),
       "DateTime 2024-03-31T00:00+02:00"},
      {with(t, "minute", T("10:45:30+01:00"), M({{"timezone", "Not a zone"}})), "Time 10:45+01:00"},
      {with(t, "minute", T("10:45:30+01:00"), M({{"timezone", "+05:00"}})), "Time 10:45+05:00"},
      {with(t, "minute", T("10:45:30+01:00"), M({{"second", 7}})), "Time 10:45:07+01:00"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// A zoned value truncated across a change of its zone's clocks takes the
// offset the zone has at the truncated local time.
TEST(TruncateTime, ZonedValuesTakeTheOffsetOfTheTruncatedTime) {
  struct Case {
    const char* unit;
    const char* value;
    const char* expected;
  };
  // Noon in Paris on 2024-03-31 is at +02:00 but that day's midnight is still at +01:00, so
  // carrying the offset over would be an hour out. 02:30 on 2024-10-27 happens twice, and only the
  // offset in the input tells the two apart; truncation must not move the second, at +01:00, to
  // the first.
  const std::vector<Case> cases = {
      // Paris springs forward at 02:00 on 2024-03-31 and falls back at 03:00 on 2024-10-27.
      {"day", "2024-03-31T12:00[Europe/Paris]", "DateTime 2024-03-31T00:00+01:00[Europe/Paris]"},
      {"hour", "2024-03-31T03:30[Europe/Paris]", "DateTime 2024-03-31T03:00+02:00[Europe/Paris]"},
      {"year", "2024-04-15T12:00[Europe/Paris]", "DateTime 2024-01-01T00:00+01:00[Europe/Paris]"},
      {"month", "2024-11-15T12:00[Europe/Paris]", "DateTime 2024-11-01T00:00+01:00[Europe/Paris]"},
      {"week", "2024-10-29T12:00[Europe/Paris]", "DateTime 2024-10-28T00:00+01:00[Europe/Paris]"},
      {"day", "2024-10-27T12:00[Europe/Paris]", "DateTime 2024-10-27T00:00+02:00[Europe/Paris]"},
      // In the overlap the value's own offset stays where the zone has it.
      {"hour", "2024-10-27T02:30+02:00[Europe/Paris]", "DateTime 2024-10-27T02:00+02:00[Europe/Paris]"},
      {"hour", "2024-10-27T02:30+01:00[Europe/Paris]", "DateTime 2024-10-27T02:00+01:00[Europe/Paris]"},
      {"minute", "2024-10-27T02:30:40+01:00[Europe/Paris]", "DateTime 2024-10-27T02:30+01:00[Europe/Paris]"},
      // Santiago's clocks jump from 00:00 to 01:00 on 2024-09-08: no midnight,
      // so the start of the day is 01:00.
      {"day", "2024-09-08T12:00[America/Santiago]", "DateTime 2024-09-08T01:00-03:00[America/Santiago]"},
      {"day", "2024-09-09T12:00[America/Santiago]", "DateTime 2024-09-09T00:00-03:00[America/Santiago]"},
      // Offsets without a zone stay as they are.
      {"day", "2024-03-31T12:00+02:00", "DateTime 2024-03-31T00:00+02:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(truncate_datetime(c.unit, DT(c.value), nullptr)), c.expected) << c.unit << " " << c.value;
}

}  // namespace
}  // namespace cypher::temporal::tests::truncation_test
