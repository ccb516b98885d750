/*
 * Routes each temporal function id to the operation that answers it, and works out the current
 * date, the current local time, the timestamp and date truncation on the spot. Control enters
 * through call_temporal, whose truncation cases pass a fixed dotted name to call_truncate; that
 * checks the arguments, lower-cases the unit and picks the operation by the part of the name
 * before the dot. A date truncation with an override map ends in fill_truncated_date, which works
 * on an already truncated date. No state is kept here: the clock values come from
 * temporal::statement_clock.
 */
#include "cypher/functions/temporal_functions.h"

#include <string>

#include <fmt/format.h>

#include "core/unicode/case_mapping.h"
#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/temporal/arithmetic.h"
#include "cypher/temporal/constructors.h"
#include "cypher/temporal/statement_clock.h"
#include "cypher/temporal/temporal_args.h"
#include "cypher/temporal/temporal_error.h"
#include "cypher/temporal/truncation.h"

namespace cypher::functions {

namespace {

using Kind = CypherValue::Kind;

constexpr int64_t kSecondsPerDay = 86'400;

// The statement clock's instant at its offset: the local date and the local
// time of day.
struct LocalNow {
  CalendarDate date;
  uint64_t nanos;
};

// Shifts the clock's second of the day by its offset and carries a crossed midnight into the date.
// Floor division makes this work below zero: second 1800 at offset -3600 gives -1800, so days is
// -1 and the second of the day 84600, which is 23:30 on the day before. Division that rounds
// toward zero would leave the date unmoved and the time negative.
LocalNow local_now() {
  const temporal::ClockReading now = temporal::statement_clock();
  const int64_t seconds = int64_t{now.second_of_day} + now.offset_secs;
  const int64_t days = *core::util::floor_div(seconds, kSecondsPerDay);
  const auto second_of_day = static_cast<uint64_t>(*core::util::floor_mod(seconds, kSecondsPerDay));
  // The clock reads UTC (offset 0), so the date only moves in theory; at
  // the ends of the supported dates it stays.
  return {now.date.add_days(days).value_or(now.date), second_of_day * kNanosPerSecond + now.nanosecond};
}

// A Null first argument gives Null; any other argument is ignored, as is everything after the
// first, so no call fails here.
QueryExpected<CypherValue> current_date(std::span<const CypherValue> args) {
  if (!args.empty() && args[0].is_null()) return CypherValue();
  return CypherValue(CypherDate{local_now().date});
}

QueryExpected<CypherValue> current_localtime(std::span<const CypherValue> args) {
  if (!args.empty() && args[0].is_null()) return CypherValue();
  return CypherValue(CypherLocalTime{local_now().nanos});
}

// The date-truncation branch of call_truncate.
QueryExpected<CypherValue> truncate_date_value(std::string_view unit, const CypherValue& value,
                                               const CypherMap* overrides) {
  const std::optional<CalendarDate> date = temporal::local_date_of(value);
  if (!date) return std::unexpected(temporal::mistyped("truncation requires a date-like temporal value"));
  // The unit must already be in lower case, as call_truncate passes it. A refused unit or date
  // leaves the function here with the error of truncate_date.
  const CalendarDate truncated = TRY(temporal::truncate_date(*date, unit));
  if (!overrides) return CypherValue(CypherDate{truncated});
  return fill_truncated_date(truncated, unit, *overrides);
}

// An empty result tells fill_truncated_date to keep the field the truncated date already has, so
// an override without a usable number changes nothing and raises no error.
std::optional<int64_t> date_field(const CypherMap& overrides, std::string_view key) {
  return temporal::integral_number(overrides.find(key));
}

}  // namespace

QueryExpected<CypherValue> fill_truncated_date(CalendarDate date, std::string_view unit,
                                               const CypherMap& overrides) {
  // Only an Integer from 1 to 7 that lies after the date's own weekday has an effect. From a
  // Monday (weekday 1), dayOfWeek 3 adds two days and gives the Wednesday; 1, 9 or a Float returns
  // the date unchanged, without an error.
  if (unit == "week") {
    const CypherValue* d = overrides.find("dayOfWeek");
    if (!d || d->kind() != Kind::Integer) return CypherValue(CypherDate{date});
    const int64_t day_of_week = d->as_int();
    const int64_t weekday = date.iso_weekday();
    if (day_of_week < 1 || day_of_week > 7 || day_of_week <= weekday) return CypherValue(CypherDate{date});
    // A day past the end of the supported dates falls back to the truncated date instead of
    // failing.
    return CypherValue(CypherDate{date.add_days(day_of_week - weekday).value_or(date)});
  }
  const YearMonthDay ymd = date.ymd();
  // The three fields are merged first and checked together. With 2024-01-01 and the overrides
  // month 2 and day 30, the year stays 2024 and 2024-02-30 is refused; with day 5 alone the result
  // is 2024-01-05.
  const std::optional<CalendarDate> filled = CalendarDate::from_ymd(
      date_field(overrides, "year").value_or(ymd.year), date_field(overrides, "month").value_or(ymd.month),
      date_field(overrides, "day").value_or(ymd.day));
  if (!filled) return std::unexpected(temporal::refused("invalid date after fill"));
  return CypherValue(CypherDate{*filled});
}

QueryExpected<CypherValue> call_truncate(std::string_view name, std::span<const CypherValue> args) {
  // A single argument passes this check on purpose of order: the unit is examined next, so a lone
  // Integer is reported as a bad unit and only a lone string as a missing value.
  if (args.empty() || args.size() > 3)
    return std::unexpected(temporal::mistyped("truncate() expects 2 or 3 arguments"));
  if (args[0].kind() != Kind::String)
    return std::unexpected(temporal::mistyped("first argument to truncate() must be a string unit"));
  const std::string unit = core::unicode::to_lower(args[0].as_string());
  if (args.size() == 1) return std::unexpected(temporal::mistyped("truncate() requires a temporal value"));
  const CypherValue& value = args[1];
  // The pointer borrows the map inside args and owns nothing, so it is good only while the
  // caller's arguments live.
  const CypherMap* overrides = args.size() == 3 && args[2].kind() == Kind::Map ? &args[2].as_map() : nullptr;

  // Without a dot, find returns npos and the whole name is the kind, so "date" selects the same
  // branch as "date.truncate".
  const std::string_view kind = name.substr(0, name.find('.'));
  if (kind == "date") return truncate_date_value(unit, value, overrides);
  if (kind == "time") return temporal::truncate_time(unit, value, overrides);
  if (kind == "localtime") return temporal::truncate_localtime(unit, value, overrides);
  if (kind == "datetime") return temporal::truncate_datetime(unit, value, overrides);
  if (kind == "localdatetime") return temporal::truncate_localdatetime(unit, value, overrides);
  return std::unexpected(temporal::mistyped(fmt::format("unknown truncation type: {}", name)));
}

QueryExpected<CypherValue> call_temporal(TemporalFunction function, std::span<const CypherValue> args) {
  using F = TemporalFunction;
  // The switch has no default, so a new enumerator needs its own case here; a value without one
  // runs on to VERIFY_NOT_REACHED.
  switch (function) {
    case F::Date:
      return temporal::construct_date(args);
    case F::Time:
      return temporal::construct_time(args);
    case F::LocalTime:
      return temporal::construct_localtime(args);
    case F::DateTime:
      return temporal::construct_datetime(args);
    case F::LocalDateTime:
      return temporal::construct_localdatetime(args);
    case F::Duration:
      return temporal::construct_duration(args);
    case F::DurationBetween:
      return temporal::duration_between(args);
    case F::DurationInMonths:
      return temporal::duration_in_months(args);
    case F::DurationInDays:
      return temporal::duration_in_days(args);
    case F::DurationInSeconds:
      return temporal::duration_in_seconds(args);
    case F::DateTimeFromEpoch:
      return temporal::datetime_from_epoch(args);
    case F::DateTimeFromEpochMillis:
      return temporal::datetime_from_epoch_millis(args);
    case F::DateTruncate:
      return call_truncate("date.truncate", args);
    case F::TimeTruncate:
      return call_truncate("time.truncate", args);
    case F::LocalTimeTruncate:
      return call_truncate("localtime.truncate", args);
    case F::DateTimeTruncate:
      return call_truncate("datetime.truncate", args);
    case F::LocalDateTimeTruncate:
      return call_truncate("localdatetime.truncate", args);
    case F::DateClock:
      return current_date(args);
    case F::TimeClock:
      return temporal::current_time(args);
    case F::LocalTimeClock:
      return current_localtime(args);
    case F::DateTimeClock:
      return temporal::current_datetime(args);
    case F::LocalDateTimeClock:
      return temporal::current_localdatetime(args);
    case F::Timestamp: {
      const temporal::ClockReading now = temporal::statement_clock();
      // The clock's offset is not added, unlike in local_now, and the arguments are not looked at.
      // Digits below a millisecond are dropped: day 1, second 2 and 3'999'999 nanoseconds give
      // (86400 + 2) * 1000 + 3 = 86402003.
      return CypherValue((now.date.days_since_epoch() * kSecondsPerDay + now.second_of_day) * 1000 +
                         now.nanosecond / 1'000'000);
    }
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::functions
