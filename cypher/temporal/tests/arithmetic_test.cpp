/*
 * Checks how durations are added to temporal values, scaled, divided, and measured between two
 * values. Table rows build their operands from texts, run an operation and compare its shown form,
 * so a result and an error message are checked in the same way. The last test instead feeds in
 * hand-built payloads with times of day past one day, and asks only that the calls return.
 */
#include "cypher/temporal/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cypher/temporal/duration_scaling.h"
#include "cypher/temporal/tests/temporal_test_support.h"
#include "cypher/tests/value_builders.h"

namespace cypher::temporal::tests::arithmetic_test {
namespace {

using namespace test_support;

// A failed addition shows as its message, but the duration text itself has to parse, because its
// result is unwrapped before the call.
std::string add(const CypherValue& v, std::string_view duration) {
  return show(add_duration(v, parse_duration(duration).value()));
}

// Negates the three parts and adds, so month ends are clamped in the target month: 2024-03-31 less
// P1M is 2024-02-29. No part may be the smallest int64, whose negation overflows.
std::string subtract(const CypherValue& v, std::string_view duration) {
  const CypherDuration d = parse_duration(duration).value();
  return show(add_duration(v, CypherDuration{-d.months, -d.days, -d.nanos}));
}

TEST(AddDuration, MonthsDaysThenTimeOfDay) {
  // Holds the shown result rather than a call, since the rows mix add and subtract; the operations
  // have already run when the loop starts.
  struct Case {
    std::string got;
    const char* expected;
  };
  // Months go first and clamp to the month's end, then days, then the time of day with its carry:
  // 2024-01-31T23:00 plus P1MT2H goes to 02-29T23:00 and on to 03-01T01:00. A Date takes only
  // whole days from the time part, so PT36H moves it by one day and PT1H by none. A time without a
  // date ignores days and wraps at midnight. The 6291431 months that span the supported dates are
  // 524285 years of 12 months plus 11.
  const Case cases[] = {
      {add(D("2024-01-31"), "P1M"), "Date 2024-02-29"},
      {add(D("2023-01-31"), "P1M"), "Date 2023-02-28"},
      {subtract(D("2024-03-31"), "P1M"), "Date 2024-02-29"},
      {add(D("2024-01-01"), "PT36H"), "Date 2024-01-02"},
      {subtract(D("2024-01-01"), "PT1H"), "Date 2024-01-01"},
      {subtract(D("2024-01-31"), "P1D"), "Date 2024-01-30"},
      {add(LT("23:00"), "PT2H"), "LocalTime 01:00"},
      {subtract(T("01:00+02:00"), "PT2H"), "Time 23:00+02:00"},
      {add(LT("10:00"), "P1D"), "LocalTime 10:00"},
      {add(LT("10:00"), "PT-2562047H-47M-16.854775808S"), "LocalTime 10:12:43.145224192"},
      {add(LDT("2024-01-31T23:00"), "P1MT2H"), "LocalDateTime 2024-03-01T01:00"},
      {add(LDT("2024-01-01T00:00"), "PT-1S"), "LocalDateTime 2023-12-31T23:59:59"},
      // A named zone's offset follows its clocks: days move the wall clock,
      // hours the instant (Paris: 02:00 became 03:00 on 2024-03-31, 03:00
      // became 02:00 on 2024-10-27).
      {add(DT("2024-03-30T12:00[Europe/Paris]"), "P1D"), "DateTime 2024-03-31T12:00+02:00[Europe/Paris]"},
      {add(DT("2024-03-30T12:00[Europe/Paris]"), "PT24H"), "DateTime 2024-03-31T13:00+02:00[Europe/Paris]"},
      {add(DT("2024-03-30T12:00[Europe/Paris]"), "P1DT1H"), "DateTime 2024-03-31T13:00+02:00[Europe/Paris]"},
      {add(DT("2024-03-31T01:30[Europe/Paris]"), "PT1H"), "DateTime 2024-03-31T03:30+02:00[Europe/Paris]"},
      {add(DT("2024-03-30T02:30[Europe/Paris]"), "P1D"), "DateTime 2024-03-31T03:30+02:00[Europe/Paris]"},
      {add(DT("2024-10-26T02:30[Europe/Paris]"), "P1D"), "DateTime 2024-10-27T02:30+02:00[Europe/Paris]"},
      {add(DT("2024-10-27T02:30+02:00[Europe/Paris]"), "PT1H"),
       "DateTime 2024-10-27T02:30+01:00[Europe/Paris]"},
      {subtract(DT("2024-04-01T12:00[Europe/Paris]"), "P2D"),
       "DateTime 2024-03-30T12:00+01:00[Europe/Paris]"},
      {add(DT("2024-03-30T12:00+01:00"), "P1D"), "DateTime 2024-03-31T12:00+01:00"},
      {add(DUR("P1D"), "PT1H"), "Duration P1DT1H"},
      {add(CypherValue(1), "P1D"), "type error: cannot add duration to INTEGER"},
      {add(value_builders::L({}), "P1D"), "type error: cannot add duration to LIST"},
      // The ends of the supported dates.
      {add(D("+262142-12-31"), "P1D"), "type error: date overflow adding days"},
      {subtract(D("-262143-01-01"), "P1D"), "type error: date overflow adding days"},
      {add(D("+262142-12-01"), "P1M"), "type error: date overflow adding months"},
      {subtract(D("-262143-01-31"), "P1M"), "type error: date overflow subtracting months"},
      {add(D("2024-01-01"), "P2147483648M"), "type error: date overflow adding months"},
      {add(D("2024-01-01"), "P9223372036854775807D"), "type error: date overflow adding days"},
      {add(D("-262143-01-01"), "P6291431M"), "Date +262142-12-01"},
      {add(LDT("+262142-12-31T23:00"), "PT1H"), "type error: date overflow adding days"},
      {add(LDT("2024-01-01T00:00"), "PT2562047H47M16.854775807S"),
       "LocalDateTime 2316-04-11T23:47:16.854775807"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

  // Date rows past the supported range fail, whereas a day count one past the int64 maximum comes
  // out as the minimum.
  EXPECT_EQ(show(add_duration(DUR("P9223372036854775807D"), parse_duration("P1D").value())),
            "Duration P-9223372036854775808D");  // duration sums wrap like integers
}

TEST(ScaleDuration, SpillsFractionsDownward) {
  auto scaled = [](std::string_view d, double f) {
    return text_of(scale_duration(parse_duration(d).value(), f));
  };
  EXPECT_EQ(scaled("P1M", 1.5), "P1M15DT5H14M33S");
  EXPECT_EQ(scaled("P1D", 0.5), "PT12H");
  EXPECT_EQ(scaled("PT1H", -2), "PT-2H");
  // A NaN factor yields the zero duration rather than an error.
  EXPECT_EQ(scaled("P1Y", std::nan("")), "PT0S");
  // Past the 64-bit range the whole days saturate, and so does what their
  // fraction of the saturated count spills into nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(scale_duration(parse_duration("P1D").value(), 1e300), (CypherDuration{0, kMax, kMax}));
  // The spilled parts add up: half a month gives P15DT5H14M33S and half a day 12H, together
  // P15DT17H14M33S.
  EXPECT_EQ(text_of(divide_duration(parse_duration("P1M1D").value(), 2).value()), "P15DT17H14M33S");
  EXPECT_EQ(divide_duration(parse_duration("P1D").value(), 0.0).error().message(),
            "type error: division by zero");
  // Minus zero compares equal to zero, so it has to be refused with the same message.
  EXPECT_EQ(divide_duration(parse_duration("P1D").value(), -0.0).error().message(),
            "type error: division by zero");
  // NaN is not equal to zero, so dividing by it is no division by zero; only the presence of a
  // result is checked.
  EXPECT_TRUE(divide_duration(parse_duration("P1D").value(), std::nan("")));
}

// The between measure counts months, then days, then time. A day is traded for 24 hours when its
// sign differs from the time's, but a month is not: from 01-15T10:00 to 02-16T09:00, one day less
// one hour becomes 23H, while to 02-15T09:00 the result stays P1MT-1H. The other measures truncate
// toward zero, so 47 hours are one day, and a month short by an hour counts as none.
TEST(DurationBetween, AllFourMeasures) {
  // If both values carry an offset, their instants are compared: 10:00+01:00 is 09:00Z, one hour
  // before 10:00Z. If one has none, local readings are used and the same clock time gives PT0S. A
  // Date against a time of day counts as midnight. In seconds, a named zone also places the other
  // value, so midnight to noon in Paris on 2024-03-31 is 11 hours. A span of 293 years no longer
  // fits 64-bit nanoseconds, which hold about 292.
  std::vector<Call> calls = {
      {duration_between, {D("2024-01-31"), D("2024-03-01")}, "Duration P1M1D"},
      {duration_between, {D("2024-03-01"), D("2024-01-31")}, "Duration P-1M-1D"},
      {duration_between, {LT("10:00"), LT("09:30")}, "Duration PT-30M"},
      {duration_between, {D("2024-01-01"), LT("10:00")}, "Duration PT10H"},
      {duration_between, {T("10:00+01:00"), DT("2024-01-01T10:00Z")}, "Duration PT1H"},
      {duration_between, {T("10:00+01:00"), LDT("2024-01-01T10:00")}, "Duration PT0S"},
      {duration_between, {DT("2024-01-01T00:00+01:00"), DT("2024-01-01T00:00Z")}, "Duration PT1H"},
      {duration_between, {LDT("2024-01-15T10:00"), LDT("2024-02-15T09:00")}, "Duration P1MT-1H"},
      {duration_between, {LDT("2024-01-15T10:00"), LDT("2024-02-16T09:00")}, "Duration P1MT23H"},
      {duration_between, {LDT("2024-02-16T09:00"), LDT("2024-01-15T10:00")}, "Duration P-1MT-23H"},
      {duration_between, {D("-262143-01-01"), D("+262142-12-31")}, "Duration P524285Y11M30D"},
      {duration_between, {1, D("2024-01-01")}, "type error: cannot compute duration between INTEGER values"},
      {duration_between,
       {D("2024-01-01"), DUR("P1D")},
       "type error: cannot compute duration between DURATION values"},
      {duration_between, {CypherValue(), D("2024-01-01")}, "null"},
      {duration_between, {D("2024-01-01")}, "type error: duration.between() expects 2 arguments"},
      {duration_in_months, {D("2024-01-31"), D("2024-02-29")}, "Duration P1M"},
      {duration_in_months, {LDT("2024-01-15T10:00"), LDT("2024-02-15T09:00")}, "Duration PT0S"},
      {duration_in_months, {LDT("2024-02-15T09:00"), LDT("2024-01-15T10:00")}, "Duration PT0S"},
      {duration_in_months, {D("2024-03-31"), D("2024-01-15")}, "Duration P-2M"},
      {duration_in_months, {T("10:00"), 5}, "Duration PT0S"},
      {duration_in_months, {1, 2, 3}, "type error: duration.inMonths() expects 2 arguments"},
      {duration_in_days, {LDT("2024-01-01T10:00"), LDT("2024-01-03T09:00")}, "Duration P1D"},
      {duration_in_days, {D("2024-01-01"), D("2023-12-31")}, "Duration P-1D"},
      {duration_in_days, {DT("2024-01-02T00:30+01:00"), DT("2024-01-01T00:00Z")}, "Duration PT0S"},
      {duration_in_days, {}, "type error: duration.inDays() expects 2 arguments"},
      {duration_in_seconds, {D("2024-01-01"), D("2024-01-02")}, "Duration PT24H"},
      {duration_in_seconds,
       {DT("2024-03-31T00:00[Europe/Paris]"), LDT("2024-03-31T12:00")},
       "Duration PT11H"},
      {duration_in_seconds,
       {LDT("2024-03-31T00:00"), DT("2024-03-31T12:00+02:00[Europe/Paris]")},
       "Duration PT11H"},
      {duration_in_seconds, {DT("2024-03-31T00:00[Europe/Paris]"), LT("12:00")}, "Duration PT11H"},
      {duration_in_seconds, {T("10:00+01:00"), T("10:00Z")}, "Duration PT1H"},
      {duration_in_seconds, {D("2024-01-01"), D("2316-01-01")}, "Duration PT2559600H"},
      {duration_in_seconds, {D("2024-01-01"), D("2317-01-01")}, "type error: duration out of range"},
      {duration_in_seconds, {D("2024-01-01"), CypherValue()}, "null"},
      {duration_in_seconds, {D("2024-01-01")}, "type error: duration.inSeconds() expects 2 arguments"},
  };
  // The printed index counts from 0 in table order and is what finds a failing row.
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(show(calls[i].operation(calls[i].args)), calls[i].expected) << "call " << i;
}

// No value this module builds has a time of day past one day, but the
// payloads allow one: the between operations and additions give some
// defined answer for them (they are compiled to trap on overflow here).
TEST(DurationBetween, TimesOfDayPastOneDayStayDefined) {
  // As nanoseconds this is about 584 years, far past one day, and too large for a signed 64-bit
  // integer.
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  // kHuge / 2 is the largest int64 and kHuge / 2 + 1 the first value past it, so both sides of the
  // signed limit are met. Offsets of 18 hours either way and the first and last supported dates
  // push the sums further out.
  const std::vector<CypherValue> values = {
      CypherValue(CypherLocalTime{kHuge}),
      CypherValue(CypherTime{kHuge, -64'800}),
      CypherValue(CypherTime{kHuge / 2, 64'800}),
      CypherValue(CypherTime{kHuge / 2 + 1, -64'800}),
      CypherValue(CypherDateTime(CalendarDate::max(), kHuge, -64'800)),
      CypherValue(CypherLocalDateTime{CalendarDate::min(), kHuge / 2 + 1}),
      D("2024-01-01")};
  for (const CypherValue& a : values) {
    for (const CypherValue& b : values) {
      const std::vector<CypherValue> args = {a, b};
      // Ordered pairs, a value with itself included, make 49 pairs and 196 calls. Results are
      // dropped because an error is as acceptable as a duration; the test fails only if a call
      // traps.
      for (Operation op : {duration_between, duration_in_months, duration_in_days, duration_in_seconds})
        (void)op(args);
    }
    // Depends on one value only, so it runs outside the pair loop. Hours and days are tried in
    // both directions to press on both ends of the ranges.
    for (const char* d : {"PT-1H", "PT1H", "P-1D", "P1D"}) (void)add_duration(a, parse_duration(d).value());
  }
}

}  // namespace
}  // namespace cypher::temporal::tests::arithmetic_test
