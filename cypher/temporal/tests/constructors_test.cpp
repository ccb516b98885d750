/*
 * Checks the functions that build temporal values from maps, texts, other values, epoch counts or
 * the current time. Tables of calls go through expect_calls, which compares the shown result or
 * error message. The clock test works differently: it puts a query context in scope, and calls
 * without arguments then share that query's instant. The scope must stand before the first
 * reading, and a worker thread opens its own scope on the same context.
 */
#include "cypher/temporal/constructors.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "cypher/frame/query_context.h"
#include "cypher/temporal/statement_clock.h"
#include "cypher/temporal/tests/temporal_test_support.h"
#include "cypher/tests/value_builders.h"

namespace cypher::temporal::tests::constructors_test {
namespace {

using namespace test_support;
using value_builders::M;
// Sums and products with this count leave the 64-bit range, which the rows use to check that
// overflow is reported and not wrapped.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Failures are reported at the line in this helper whichever table is running, so the test name
// and the 0-based index together identify the row.
void expect_calls(const std::vector<Call>& calls) {
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(show(calls[i].operation(calls[i].args)), calls[i].expected) << "call " << i;
}

// Without a base value, a missing year is 0 and a missing month or day is 1. Numbers are
// truncated, so 2024.9 is 2024 and a NaN year is 0, while a text such as "5" for the month counts
// as missing. Year 262143 is refused because it lies one past the last supported year.
TEST(ConstructDate, FromMaps) {
  // A week without a weekday means its Monday: week 1 of 2024 starts on 01-01, and nine weeks
  // later is 03-04. The quarter is range-checked but the day of quarter is not, so day 92 of a
  // 91-day quarter runs into 07-01 and day 0 falls on 03-31. A base date fills the parts not
  // given: 2023-11-15 is in the second month of its quarter, so quarter 1 gives 02-15. A base
  // given as text is returned as it reads, and the other entries are ignored.
  expect_calls({
      {construct_date, {M({{"year", 2024}, {"month", 2}, {"day", 29}})}, "Date 2024-02-29"},
      {construct_date, {M({{"year", 2023}, {"month", 2}, {"day", 29}})}, "type error: invalid date"},
      {construct_date, {M({{"month", 5}, {"day", 3}})}, "Date 0000-05-03"},
      {construct_date, {M({{"year", 2024}})}, "Date 2024-01-01"},
      {construct_date, {M({{"year", 2024}, {"week", 10}})}, "Date 2024-03-04"},
      {construct_date, {M({{"year", 2024}, {"week", 10}, {"dayOfWeek", 7}})}, "Date 2024-03-10"},
      {construct_date,
       {M({{"year", 2024}, {"week", 10}, {"dayOfWeek", 0}})},
       "type error: dayOfWeek must be 1-7"},
      {construct_date,
       {M({{"year", 2024}, {"week", 10}, {"dayOfWeek", 8}})},
       "type error: dayOfWeek must be 1-7"},
      {construct_date, {M({{"year", 2021}, {"week", 53}})}, "type error: invalid ISO week date"},
      {construct_date,
       {M({{"date", D("2021-01-01")}, {"week", 1}})},
       "Date 2020-01-03"},  // Friday of week 1 of week-year 2020
      {construct_date, {M({{"year", 2024}, {"ordinalDay", 366}})}, "Date 2024-12-31"},
      {construct_date, {M({{"year", 2024}, {"ordinalDay", 367}})}, "type error: invalid ordinal date"},
      {construct_date, {M({{"year", 2024}, {"quarter", 2}, {"dayOfQuarter", 1}})}, "Date 2024-04-01"},
      {construct_date, {M({{"year", 2024}, {"quarter", 2}, {"dayOfQuarter", 92}})}, "Date 2024-07-01"},
      {construct_date, {M({{"year", 2024}, {"quarter", 2}, {"dayOfQuarter", 0}})}, "Date 2024-03-31"},
      {construct_date, {M({{"year", 2024}, {"quarter", 5}})}, "type error: invalid quarter date"},
      {construct_date, {M({{"year", 2024}, {"quarter", kMax}})}, "type error: invalid quarter date"},
      {construct_date,
       {M({{"year", 2024}, {"quarter", 1}, {"dayOfQuarter", kMax}})},
       "type error: date overflow adding days"},
      {construct_date, {M({{"date", D("2023-11-15")}, {"quarter", 1}})}, "Date 2023-02-15"},
      {construct_date, {M({{"date", D("2023-11-15")}, {"month", 1}})}, "Date 2023-01-15"},
      {construct_date, {M({{"date", "2024-05-06"}, {"year", 1999}})}, "Date 2024-05-06"},
      {construct_date,
       {M({{"datetime", DT("2024-05-06T23:00-05:00")}})},
       "Date 2024-05-06"},  // the local date
      {construct_date, {M({{"year", 2024.9}, {"month", 1.5}, {"day", 1}})}, "Date 2024-01-01"},
      {construct_date, {M({{"year", 2024}, {"month", "5"}})}, "Date 2024-01-01"},
      {construct_date, {M({{"year", 262143}})}, "type error: invalid date"},
      {construct_date, {M({{"year", -262143}, {"month", 1}, {"day", 1}})}, "Date -262143-01-01"},
      {construct_date, {M({{"year", int64_t{1} << 40}})}, "type error: invalid date"},
      {construct_date, {M({{"year", std::numeric_limits<double>::quiet_NaN()}})}, "Date 0000-01-01"},
      {construct_date, {M({{"year", 1e300}})}, "type error: invalid date"},
  });
}

TEST(ConstructTemporal, FromTextsValuesAndWrongKinds) {
  // Conversions keep the local reading and drop what the target cannot hold: 23:00-05:00 keeps its
  // own date, not the UTC one. Missing parts become midnight and offset Z, but a date is never
  // made up, so a time of day does not convert to a datetime. A null argument gives null. Too many
  // arguments are refused before that matters, and duration() has separate messages for none and
  // for two.
  expect_calls({
      {construct_date, {CypherValue()}, "null"},
      {construct_date, {"2024-03-05"}, "Date 2024-03-05"},
      {construct_date, {"2024-02-30"}, "type error: invalid date"},
      {construct_date, {LDT("2024-03-05T10:00")}, "Date 2024-03-05"},
      {construct_date, {DT("2024-03-05T23:00-05:00")}, "Date 2024-03-05"},
      {construct_date, {D("2024-03-05")}, "Date 2024-03-05"},
      {construct_date, {1}, "type error: date() cannot convert INTEGER to date"},
      {construct_date, {LT("10:00")}, "type error: date() cannot convert LOCAL_TIME to date"},
      {construct_date, {D("2024-03-05"), 1}, "type error: date() expects 0 or 1 argument"},
      {construct_localtime, {T("10:00+01:00")}, "LocalTime 10:00"},
      {construct_localtime, {DT("2024-03-05T10:30-05:00")}, "LocalTime 10:30"},
      {construct_localtime, {D("2024-03-05")}, "type error: localtime() cannot convert DATE to localtime"},
      {construct_localtime, {"10:30+01:00"}, "type error: invalid seconds"},
      {construct_localtime, {1, 2}, "type error: localtime() expects 0 or 1 argument"},
      {construct_time, {LT("10:00")}, "Time 10:00Z"},
      {construct_time, {LDT("2024-03-05T10:00")}, "Time 10:00Z"},
      {construct_time, {DT("2024-03-05T10:00+05:30")}, "Time 10:00+05:30"},
      {construct_time, {D("2024-03-05")}, "type error: time() cannot convert DATE to time"},
      {construct_time, {true}, "type error: time() cannot convert BOOLEAN to time"},
      {construct_localdatetime, {D("2024-03-05")}, "LocalDateTime 2024-03-05T00:00"},
      {construct_localdatetime,
       {DT("2024-03-05T10:00+05:30[Asia/Kolkata]")},
       "LocalDateTime 2024-03-05T10:00"},
      {construct_localdatetime,
       {T("10:00Z")},
       "type error: localdatetime() cannot convert TIME to localdatetime"},
      {construct_datetime, {D("2024-03-05")}, "DateTime 2024-03-05T00:00Z"},
      {construct_datetime, {LDT("2024-03-05T10:00")}, "DateTime 2024-03-05T10:00Z"},
      {construct_datetime,
       {"2024-03-05T10:00[Europe/Paris]"},
       "DateTime 2024-03-05T10:00+01:00[Europe/Paris]"},
      {construct_datetime, {LT("10:00")}, "type error: datetime() cannot convert LOCAL_TIME to datetime"},
      {construct_datetime, {DUR("P1D")}, "type error: datetime() cannot convert DURATION to datetime"},
      {construct_duration, {}, "type error: duration() requires an argument"},
      {construct_duration, {"P1D", "P1D"}, "type error: duration() expects 1 argument"},
      {construct_duration, {CypherValue()}, "null"},
      {construct_duration, {"P1D"}, "Duration P1D"},
      {construct_duration, {DUR("P1D")}, "Duration P1D"},
      {construct_duration, {D("2024-01-01")}, "type error: duration() cannot convert DATE to duration"},
      {construct_duration, {value_builders::L({})}, "type error: duration() cannot convert LIST to duration"},
  });
  // The operations take a span, which does not own its elements, so the arguments live in named
  // vectors.
  const std::vector<CypherValue> one = {1}, bad_text = {"2024-02-30"};
  // Both failures read "type error: ..." as text, so only the kind tells them apart: an INTEGER is
  // the wrong kind of argument, while "2024-02-30" is the right kind with a date that does not
  // exist.
  EXPECT_EQ(construct_date(one).error().kind(), QueryError::Kind::Type);
  EXPECT_EQ(construct_date(bad_text).error().kind(), QueryError::Kind::Argument);
}

// A timezone entry keeps the instant of a base time that has an offset, so 10:00+00:00 becomes
// 11:00+01:00, and 23:30 passes midnight to 00:30. Without a base it only labels the clock time,
// and 10:00 stays 10:00. A zone name is reduced to its offset, as a Time holds no name.
TEST(ConstructTemporal, TimesOfDayFromMaps) {
  // 2^62 hours and 2^62 minutes are both multiples of 2^64 when counted in nanoseconds. Wrapping
  // arithmetic would make both products 0 and read the map as midnight instead of refusing it.
  const int64_t big = int64_t{1} << 62;
  // The fields are summed and only the total must lie within one day: 10 hours and 75 minutes are
  // 11:15, 10 hours and -30 minutes are 09:30, but 24 hours are refused. A new second keeps the
  // base's fraction, and naming a smaller unit replaces the whole fraction, even when its value is
  // not a number. The time entry takes precedence over localtime: with time set to 1, the readable
  // localtime text is not used and the result is 00:00.
  expect_calls({
      {construct_localtime, {M({{"hour", 10}, {"minute", 30}})}, "LocalTime 10:30"},
      {construct_localtime, {M({{"time", LT("10:30:15.5")}, {"second", 0}})}, "LocalTime 10:30:00.5"},
      {construct_localtime,
       {M({{"time", LT("10:30:15.5")}, {"second", 0}, {"millisecond", 0}})},
       "LocalTime 10:30"},
      {construct_localtime, {M({{"time", LT("10:30:15.5")}, {"nanosecond", "x"}})}, "LocalTime 10:30:15"},
      {construct_localtime, {M({{"hour", 10}, {"minute", 75}})}, "LocalTime 11:15"},
      {construct_localtime, {M({{"hour", 10}, {"minute", -30}})}, "LocalTime 09:30"},
      {construct_localtime,
       {M({{"hour", 1}, {"millisecond", 1}, {"microsecond", 1}, {"nanosecond", 1}})},
       "LocalTime 01:00:00.001001001"},
      {construct_localtime, {M({{"time", "10:30"}, {"hour", 1}})}, "LocalTime 10:30"},
      {construct_localtime, {M({{"localtime", "10:30"}})}, "LocalTime 10:30"},
      {construct_localtime, {M({{"time", 1}, {"localtime", "10:30"}})}, "LocalTime 00:00"},
      {construct_localtime, {M({{"hour", 24}})}, "type error: time of day out of range"},
      {construct_localtime, {M({{"hour", -1}})}, "type error: time of day out of range"},
      // Products and sums past 64 bits do not wrap back into the day.
      {construct_localtime, {M({{"hour", big}, {"minute", -big}})}, "type error: time of day out of range"},
      {construct_localtime, {M({{"nanosecond", kMax}, {"hour", 1}})}, "type error: time of day out of range"},
      {construct_time, {M({{"time", T("10:00+00:00")}, {"timezone", "+01:00"}})}, "Time 11:00+01:00"},
      {construct_time, {M({{"time", T("23:30+00:00")}, {"timezone", "+01:00"}})}, "Time 00:30+01:00"},
      {construct_time, {M({{"hour", 10}, {"timezone", "+01:00"}})}, "Time 10:00+01:00"},
      {construct_time, {M({{"hour", 10}, {"timezone", "Asia/Kolkata"}})}, "Time 10:00+05:30"},
      {construct_time, {M({{"hour", 10}, {"timezone", "Nowhere"}})}, "type error: unknown timezone: Nowhere"},
      {construct_time, {M({{"time", T("10:00+02:00")}, {"minute", 5}})}, "Time 10:05+02:00"},
  });
}

// Entries without a base are a local time in the given zone. 02:30 on 2024-03-31 is skipped by the
// Paris clocks and is refused here, whereas adding a duration that lands there moves on to 03:30.
TEST(ConstructTemporal, DatetimesFromMaps) {
  // With a base datetime and a new offset the instant stays and the date may change: 23:30Z on
  // 01-01 is 00:30+01:00 on 01-02. A timezone that starts with a sign is read as an offset, so
  // "+5" fails by format and not as an unknown zone. Zone names are case-sensitive. Hour 25 is
  // refused rather than carried into the next day.
  expect_calls({
      {construct_datetime,
       {M({{"year", 2024}, {"month", 3}, {"day", 5}, {"hour", 10}, {"timezone", "Europe/Paris"}})},
       "DateTime 2024-03-05T10:00+01:00[Europe/Paris]"},
      {construct_datetime,
       {M({{"datetime", DT("2024-01-01T23:30Z")}, {"timezone", "+01:00"}})},
       "DateTime 2024-01-02T00:30+01:00"},
      {construct_datetime,
       {M({{"datetime", DT("2024-01-01T00:30+01:00")}, {"timezone", "Z"}})},
       "DateTime 2023-12-31T23:30Z"},
      {construct_datetime,
       {M({{"year", 2024},
           {"month", 3},
           {"day", 31},
           {"hour", 2},
           {"minute", 30},
           {"timezone", "Europe/Paris"}})},
       "type error: ambiguous or invalid datetime in timezone"},
      // The base's zone is resolved again at the new local time.
      {construct_datetime,
       {M({{"datetime", DT("2024-01-01T12:00[Europe/Paris]")}, {"month", 7}})},
       "DateTime 2024-07-01T12:00+02:00[Europe/Paris]"},
      // A new zone keeps the base's instant.
      {construct_datetime,
       {M({{"datetime", DT("2024-01-01T12:00[Europe/Paris]")}, {"timezone", "America/New_York"}})},
       "DateTime 2024-01-01T06:00-05:00[America/New_York]"},
      {construct_datetime,
       {M({{"date", D("2024-05-06")}, {"time", T("10:00+02:00")}})},
       "DateTime 2024-05-06T10:00+02:00"},
      {construct_datetime, {M({{"year", 2024}, {"timezone", "+5"}})}, "type error: invalid offset format"},
      {construct_datetime,
       {M({{"year", 2024}, {"timezone", "europe/paris"}})},
       "type error: unknown timezone: europe/paris"},
      {construct_datetime,
       {M({{"datetime", "2024-03-05T10:00Z"}, {"year", 1}})},
       "DateTime 2024-03-05T10:00Z"},
      {construct_localdatetime,
       {M({{"date", D("2024-05-06")}, {"hour", 10}, {"minute", 5}})},
       "LocalDateTime 2024-05-06T10:05"},
      {construct_localdatetime,
       {M({{"localdatetime", "2024-05-06T10:05"}})},
       "LocalDateTime 2024-05-06T10:05"},
      {construct_localdatetime, {M({{"year", 2024}, {"hour", 25}})}, "type error: time of day out of range"},
  });
}

TEST(ConstructTemporal, DurationsAndEpochs) {
  const double big = 1e300;
  // Fractions spill into smaller units, while whole hours stay hours, so 25 of them do not become
  // a day. Huge floats saturate each part on its own, and a text count adds nothing. Epoch counts
  // before 1970 borrow from the day before: -1 millisecond is day -1 plus 86399999 milliseconds,
  // hence 23:59:59.999. Unlike the constructors, the epoch functions answer a null argument with
  // an error.
  expect_calls({
      {construct_duration, {M({{"days", 1.5}})}, "Duration P1DT12H"},
      {construct_duration, {M({{"months", 0.5}})}, "Duration P15DT5H14M33S"},
      {construct_duration, {M({{"hours", 25}})}, "Duration PT25H"},
      {construct_duration,
       {M({{"years", 1}, {"weeks", 2}, {"seconds", 1.5}, {"milliseconds", 1}})},
       "Duration P1Y14DT1.501S"},
      {construct_duration,
       {M({{"days", big}, {"nanoseconds", -big}})},
       "Duration P9223372036854775807DT-2562047H-47M-16.854775808S"},
      {construct_duration, {M({{"days", "1"}})}, "Duration PT0S"},
      {datetime_from_epoch, {0, 0}, "DateTime 1970-01-01T00:00Z"},
      {datetime_from_epoch, {-1, 0}, "DateTime 1969-12-31T23:59:59Z"},
      {datetime_from_epoch, {0, -1}, "DateTime 1969-12-31T23:59:59.999999999Z"},
      {datetime_from_epoch, {1.9, 2.5}, "DateTime 1970-01-01T00:00:01.000000002Z"},
      {datetime_from_epoch, {8'000'000'000'000, 0}, "DateTime +255479-11-28T14:13:20Z"},
      {datetime_from_epoch, {-8'000'000'000'000, 0}, "DateTime -251540-02-03T09:46:40Z"},
      {datetime_from_epoch, {9'000'000'000'000, 0}, "type error: date overflow adding days"},
      {datetime_from_epoch, {kMax, kMax}, "type error: date overflow adding days"},
      {datetime_from_epoch, {CypherValue(), 0}, "type error: datetime.fromepoch() expects integer seconds"},
      {datetime_from_epoch, {0, "1"}, "type error: datetime.fromepoch() expects integer nanoseconds"},
      {datetime_from_epoch, {0}, "type error: datetime.fromepoch() expects 2 arguments"},
      {datetime_from_epoch_millis, {1500}, "DateTime 1970-01-01T00:00:01.5Z"},
      {datetime_from_epoch_millis, {-1}, "DateTime 1969-12-31T23:59:59.999Z"},
      {datetime_from_epoch_millis, {kMax}, "type error: date overflow adding days"},
      {datetime_from_epoch_millis,
       {"1"},
       "type error: datetime.fromepochmillis() expects integer milliseconds"},
      {datetime_from_epoch_millis, {}, "type error: datetime.fromepochmillis() expects 1 argument"},
  });
}

// Every reading of one query is one instant, on every thread; the next
// query reads the clock again.
TEST(StatementClock, OneInstantPerQuery) {
  // Shared ownership lets the worker threads below open scopes on the same context.
  auto query = std::make_shared<const frame::QueryContext>();
  frame::QueryContextScope scope(query);
  const std::string now = show(construct_datetime({}));
  // Gives the real clock time to move on, so that a later call which read it afresh would show
  // another instant and fail the comparisons.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string date = show(construct_date({}));
  EXPECT_EQ(now.substr(9, 10), date.substr(5));  // "DateTime " / "Date "
  EXPECT_EQ(show(current_datetime({})), now);
  // The second argument is ignored here as well.
  EXPECT_EQ(show(current_datetime(std::vector<CypherValue>{"Europe/Paris", 1})),
            now);  // the zone is not applied
  // A null argument gives null, even though the other arguments above have no effect.
  EXPECT_EQ(show(current_time(std::vector<CypherValue>{CypherValue()})), "null");
  // Ten characters fall away: the nine of "DateTime " in front and the closing Z, which a local
  // datetime does not carry.
  EXPECT_EQ(show(current_localdatetime({})), "LocalDateTime " + now.substr(9, now.size() - 10));
  // The search starts at 9 to pass over the capital T inside the word "DateTime".
  EXPECT_EQ(show(current_time({})), "Time " + now.substr(now.find('T', 9) + 1));

  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::string> seen(4);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < seen.size(); ++i)
    workers.emplace_back([&, i] {
      // Opened inside the thread, before the reading, so that the worker sees the same query as
      // the main thread.
      frame::QueryContextScope worker(query);
      seen[i] = show(construct_datetime({}));
    });
  // Joining makes the workers' writes visible here, so seen may be read only after this loop.
  for (auto& w : workers) w.join();
  for (const auto& s : seen) EXPECT_EQ(s, now);

  // Takes over from the first scope while that one is still alive; the two are destroyed in
  // reverse order at the end of the test.
  frame::QueryContextScope next(std::make_shared<const frame::QueryContext>());
  // The sleep above lies between the two readings, so a clock read anew cannot be expected to show
  // the same text.
  EXPECT_NE(show(construct_datetime({})), now);
}

}  // namespace
}  // namespace cypher::temporal::tests::constructors_test
