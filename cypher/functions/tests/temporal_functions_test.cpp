/*
 * Checks the temporal built-ins by name: constructors, durations between two values, truncation
 * with optional field overrides, and the clock functions. Most tests are tables of calls whose
 * expected values are built from text by the temporal test helpers, and whose errors are checked
 * by message and, for refused values, by kind. The clock test differs in needing a query context:
 * it installs one, takes a single reading as the reference and derives the other expected values
 * from it, then repeats a call on worker threads that share the context.
 */
#include "cypher/functions/temporal_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cypher/frame/query_context.h"
#include "cypher/functions/tests/call_cases.h"
#include "cypher/temporal/tests/temporal_test_support.h"

namespace cypher::functions::tests::temporal_functions_test {
namespace {

using namespace testing;
using temporal::test_support::D;
using temporal::test_support::DT;
using temporal::test_support::DUR;
using temporal::test_support::LDT;
using temporal::test_support::LT;
using temporal::test_support::T;
using value_builders::M;

CypherValue S(std::string_view s) { return CypherValue(s); }
CypherValue I(int64_t i) { return CypherValue(i); }
CypherValue F(double f) { return CypherValue(f); }
const CypherValue kNull;

// For arguments of an acceptable type whose value cannot be used, such as February 30. The message
// still starts with "type error: ", so the kind Argument has to be given explicitly.
Want Refused(std::string text) { return Err("type error: " + std::move(text), QueryError::Kind::Argument); }

// Every name reaches its operation with the argument list unchanged, errors
// included.
TEST(TemporalFunctions, NamesReachTheirOperations) {
  // Adding a month to January 31, 2024 stops at February 29, so inmonths counts a whole month
  // there and between needs one more day to reach March 1. In Paris 02:30 on March 31 is skipped
  // by the change to summer time. January 1, 2021 belongs to ISO week year 2020, which starts on
  // December 30, 2019. A timezone override keeps the wall time and replaces the zone without
  // converting. In localdatetime.truncate by week, day 10 prevails over dayOfWeek 3, whereas
  // date.truncate ignores day for that unit.
  expect_calls({
      {"date", {S("2024-02-29")}, V(D("2024-02-29"))},
      {"date", {S("2024-02-30")}, Refused("invalid date")},
      {"date", {I(1), I(2)}, TypeErr("date() expects 0 or 1 argument")},
      {"time", {S("10:30+01:00")}, V(T("10:30+01:00"))},
      {"localtime", {M({{"hour", I(10)}, {"minute", I(30)}})}, V(LT("10:30"))},
      {"datetime", {S("2024-01-01T10:00[UTC]")}, V(DT("2024-01-01T10:00Z[UTC]"))},
      {"datetime",
       {S("2024-03-31T02:30[Europe/Paris]")},
       Refused("ambiguous or invalid datetime in timezone")},
      {"localdatetime", {D("2024-03-05")}, V(LDT("2024-03-05T00:00"))},
      {"duration", {M({{"days", F(1.5)}})}, V(DUR("P1DT12H"))},
      {"duration", {}, TypeErr("duration() requires an argument")},
      {"duration.between", {D("2024-01-31"), D("2024-03-01")}, V(DUR("P1M1D"))},
      {"duration.between", {D("2024-01-01")}, TypeErr("duration.between() expects 2 arguments")},
      {"duration.inmonths", {D("2024-01-31"), D("2024-02-29")}, V(DUR("P1M"))},
      {"duration.indays", {D("2024-01-01"), D("2023-12-31")}, V(DUR("P-1D"))},
      {"duration.inseconds", {D("2024-01-01"), D("2024-01-02")}, V(DUR("PT24H"))},
      {"duration.inseconds", {kNull, D("2024-01-02")}, V(kNull)},
      {"datetime.fromepoch", {I(-1), I(0)}, V(DT("1969-12-31T23:59:59Z"))},
      {"datetime.fromepoch", {kNull, I(0)}, TypeErr("datetime.fromepoch() expects integer seconds")},
      {"datetime.fromepochmillis", {I(1500)}, V(DT("1970-01-01T00:00:01.5Z"))},
      {"time.truncate", {S("hour"), D("2024-01-01")}, V(T("00:00Z"))},
      {"localtime.truncate", {S("second"), LT("10:45:30.5")}, V(LT("10:45:30"))},
      {"localtime.truncate", {S("hour"), LT("10:45"), M({{"minute", I(30)}})}, V(LT("10:30"))},
      {"localtime.truncate",
       {S("nanosecond"), LT("10:00")},
       Refused("unsupported time truncation unit: nanosecond")},
      {"datetime.truncate", {S("hour"), DT("2024-03-05T10:45:30.5+01:00")}, V(DT("2024-03-05T10:00+01:00"))},
      {"datetime.truncate",
       {S("day"), DT("2024-03-31T12:00[Europe/Paris]"), M({{"timezone", S("+05:00")}})},
       V(DT("2024-03-31T00:00+05:00"))},
      {"localdatetime.truncate", {S("weekyear"), LDT("2021-01-01T10:00")}, V(LDT("2019-12-30T00:00"))},
      {"localdatetime.truncate",
       {S("week"), LDT("2024-03-07T10:00"), M({{"dayOfWeek", I(3)}, {"day", I(10)}})},
       V(LDT("2024-03-10T00:00"))},
      {"localtime.truncate",
       {S("hour"), D("2024-01-01")},
       TypeErr("truncation requires a time-like temporal value")},
      {"datetime.truncate",
       {S("hour"), LT("10:00")},
       TypeErr("truncation requires a datetime-like temporal value")},
  });
}

// The common entry of the five truncations checks its arguments in order:
// count, unit kind, then the value.
TEST(TemporalFunctions, TruncationArguments) {
  for (const std::string name : {"date.truncate", "time.truncate", "localtime.truncate", "datetime.truncate",
                                 "localdatetime.truncate"}) {
    // A single argument gets past the count check: an integer then fails as a unit, and "day"
    // fails for want of a value. Null as the unit is an error and does not make the result Null.
    expect_calls({
        {name, {}, TypeErr("truncate() expects 2 or 3 arguments")},
        {name, {S("day"), D("2024-01-01"), kNull, kNull}, TypeErr("truncate() expects 2 or 3 arguments")},
        {name, {I(1)}, TypeErr("first argument to truncate() must be a string unit")},
        {name, {kNull, D("2024-01-01")}, TypeErr("first argument to truncate() must be a string unit")},
        {name, {S("day")}, TypeErr("truncate() requires a temporal value")},
    });
  }
  // Units are matched without regard to case. For localdatetime.truncate the refusal of nanosecond
  // speaks of a date unit, while localtime.truncate speaks of a time unit.
  expect_calls({
      {"localtime.truncate", {S("SECOND"), LT("10:45:30.5")}, V(LT("10:45:30"))},
      {"localdatetime.truncate",
       {S("nanosecond"), LDT("2024-05-17T10:00")},
       Refused("unsupported date truncation unit: nanosecond")},
  });
}

TEST(TemporalFunctions, DateTruncate) {
  const CypherValue may17 = D("2024-05-17");
  const CypherValue thursday = D("2024-03-07");
  // The decade is cut toward zero, so year -15 gives -10, which is later than the input. The New
  // York value is already May 18 in UTC, so the expected May 17 shows that the local date is used.
  // The Monday of the week holding -262143-01-01 lies before the supported range, and this failure
  // has the kind Arithmetic, unlike an unknown unit, which has Argument.
  expect_calls({
      {"date.truncate", {S("month"), may17}, V(D("2024-05-01"))},
      {"date.truncate", {S("MONTH"), may17}, V(D("2024-05-01"))},
      {"date.truncate", {S("quarter"), may17}, V(D("2024-04-01"))},
      {"date.truncate", {S("millennium"), may17}, V(D("2000-01-01"))},
      {"date.truncate", {S("decade"), D("-0015-06-01")}, V(D("-0010-01-01"))},
      {"date.truncate", {S("week"), thursday}, V(D("2024-03-04"))},
      // Only the date part of a date-like value is used.
      {"date.truncate", {S("month"), LDT("2024-05-17T10:00")}, V(D("2024-05-01"))},
      {"date.truncate", {S("day"), DT("2024-05-17T23:30-05:00[America/New_York]")}, V(may17)},
      {"date.truncate", {S("day"), LT("10:00")}, TypeErr("truncation requires a date-like temporal value")},
      {"date.truncate", {S("day"), T("10:00Z")}, TypeErr("truncation requires a date-like temporal value")},
      {"date.truncate", {S("day"), kNull}, TypeErr("truncation requires a date-like temporal value")},
      {"date.truncate", {S("hour"), may17}, Refused("unsupported date truncation unit: hour")},
      {"date.truncate",
       {S("week"), D("-262143-01-01")},
       Err("type error: invalid truncated date", QueryError::Kind::Arithmetic)},
      // A third argument that is not a map is no override.
      {"date.truncate", {S("month"), may17, kNull}, V(D("2024-05-01"))},
      {"date.truncate", {S("month"), may17, I(15)}, V(D("2024-05-01"))},
  });
}

// Overrides are filled into the date after truncation, and the result must exist: day 31 in April
// is refused, not moved to the 30th. A field of an unsuitable type, such as the string "15", is
// skipped without an error.
TEST(TemporalFunctions, DateTruncateOverrides) {
  const CypherValue may17 = D("2024-05-17");
  const CypherValue april = D("2024-04-17");
  const CypherValue thursday = D("2024-03-07");
  // Range checks must come before any narrowing: the low 32 bits of 1 << 40 are zero, so a year
  // cut to 32 bits would pass as year 0. With the week unit, dayOfWeek n means Monday plus n - 1
  // days, so 3 gives March 6 and 7 gives March 10. Values outside 1 to 7 leave the Monday as it
  // is, and INT64_MIN shows that n - 1 must not be computed before that check.
  expect_calls({
      {"date.truncate", {S("month"), may17, M({{"day", I(15)}})}, V(D("2024-05-15"))},
      {"date.truncate", {S("month"), may17, M({{"year", I(2020)}})}, V(D("2020-05-01"))},
      {"date.truncate", {S("year"), may17, M({{"month", I(2)}, {"day", I(29)}})}, V(D("2024-02-29"))},
      {"date.truncate", {S("month"), april, M({{"day", I(31)}})}, Refused("invalid date after fill")},
      {"date.truncate", {S("month"), may17, M({{"day", S("15")}})}, V(D("2024-05-01"))},
      // Floats are truncated toward zero, saturating; NaN is 0.
      {"date.truncate", {S("month"), may17, M({{"day", F(15.9)}})}, V(D("2024-05-15"))},
      {"date.truncate",
       {S("month"), may17, M({{"day", F(std::nan(""))}})},
       Refused("invalid date after fill")},
      {"date.truncate", {S("month"), may17, M({{"year", F(1e300)}})}, Refused("invalid date after fill")},
      // Fields that fit no date, however large, fail the same way.
      {"date.truncate",
       {S("month"), may17, M({{"year", I(int64_t{1} << 40)}})},
       Refused("invalid date after fill")},
      {"date.truncate", {S("month"), may17, M({{"year", I(262143)}})}, Refused("invalid date after fill")},
      {"date.truncate", {S("month"), may17, M({{"month", I(-1)}})}, Refused("invalid date after fill")},
      {"date.truncate",
       {S("month"), may17, M({{"day", I(int64_t{1} << 32)}})},
       Refused("invalid date after fill")},
      {"date.truncate", {S("month"), may17, M({{"year", I(-262143)}})}, V(D("-262143-05-01"))},
      // Week: a later weekday of the same week, nothing else.
      {"date.truncate", {S("week"), thursday, M({{"dayOfWeek", I(3)}})}, V(D("2024-03-06"))},
      {"date.truncate", {S("week"), thursday, M({{"dayOfWeek", I(7)}})}, V(D("2024-03-10"))},
      {"date.truncate", {S("week"), thursday, M({{"dayOfWeek", I(1)}})}, V(D("2024-03-04"))},
      {"date.truncate", {S("week"), thursday, M({{"dayOfWeek", I(9)}})}, V(D("2024-03-04"))},
      {"date.truncate", {S("week"), thursday, M({{"dayOfWeek", I(INT64_MIN)}})}, V(D("2024-03-04"))},
      {"date.truncate", {S("week"), thursday, M({{"dayOfWeek", F(3.0)}})}, V(D("2024-03-04"))},
      {"date.truncate", {S("week"), thursday, M({{"day", I(10)}, {"year", I(1999)}})}, V(D("2024-03-04"))},
      // The last supported day is a Monday whose Sunday does not exist.
      {"date.truncate", {S("week"), D("+262142-12-31"), M({{"dayOfWeek", I(7)}})}, V(D("+262142-12-31"))},
  });
}

// The clock functions of one query agree on one instant, on every thread;
// a Null first argument gives Null and every other argument is ignored.
TEST(TemporalFunctions, ClockFunctionsShareTheStatementInstant) {
  auto query = std::make_shared<const frame::QueryContext>();
  // The scope has to be in place before the first clock call and stay alive through the last,
  // since the shared instant belongs to the query context.
  frame::QueryContextScope scope(query);
  // The reference comes from the functions under test; a separate reading of the system clock
  // would differ by some nanoseconds and could fall on another day around midnight.
  const CypherValue now = call_builtin("datetime", {}).value();
  const CypherValue today = CypherValue(CypherDate{now.as_datetime().date});
  const CypherValue local_now = CypherValue(CypherLocalTime{now.as_datetime().nanos});
  std::vector<CallCase> cases;
  // The three clock names must give the same instant. The zone argument does not convert anything:
  // with "Europe/Paris" the expected values are still today and now.
  for (const std::string clock : {"statement", "transaction", "realtime"}) {
    cases.push_back({"date." + clock, {}, V(today)});
    cases.push_back({"date." + clock, {S("Europe/Paris")}, V(today)});
    cases.push_back({"date." + clock, {S("ignored"), I(1), I(2)}, V(today)});
    cases.push_back({"date." + clock, {kNull}, V(kNull)});
    cases.push_back({"localtime." + clock, {}, V(local_now)});
    cases.push_back({"localtime." + clock, {kNull, I(1)}, V(kNull)});
    cases.push_back({"datetime." + clock, {S("Europe/Paris")}, V(now)});
    cases.push_back({"time." + clock, {kNull}, V(kNull)});
  }
  cases.push_back({"date", {}, V(today)});
  cases.push_back({"localtime", {}, V(local_now)});
  // timestamp() is the same instant in whole milliseconds since the epoch.
  const CypherDateTime& instant = now.as_datetime();
  // date and nanos hold local time, so the offset is subtracted to reach UTC. For example, 01:00
  // on January 2, 1970 at offset 3600 gives 86,400,000 + 3,600,000 - 3,600,000 = 86,400,000. The
  // integer division drops the part below a millisecond.
  cases.push_back(
      {"timestamp",
       {},
       V(I(instant.date.days_since_epoch() * 86'400'000 + static_cast<int64_t>(instant.nanos / 1'000'000) -
           int64_t{instant.offset_secs} * 1000))});
  // Unlike the clock functions above, timestamp() refuses extra arguments.
  cases.push_back({"timestamp", {I(1)}, TypeErr("timestamp() expected 0 arguments, got 1")});
  expect_calls(cases);

  // Sized before the threads start, so each worker writes only its own element and no lock is
  // needed; growing the vector meanwhile would move the strings.
  std::vector<std::string> seen(3);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < seen.size(); ++i)
    workers.emplace_back([&, i] {
      // Each worker installs the shared context for itself, because the scope opened above was
      // opened on the main thread. The same query pointer is what makes the instants agree.
      frame::QueryContextScope worker(query);
      seen[i] = call_builtin("localtime.realtime", {}).value().fmt_debug();
    });
  // The workers hold references to seen and query, so they must finish before the results are read
  // or the test returns.
  for (auto& w : workers) w.join();
  for (const std::string& s : seen) EXPECT_EQ(s, local_now.fmt_debug());
}

}  // namespace
}  // namespace cypher::functions::tests::temporal_functions_test
