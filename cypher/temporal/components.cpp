/*
 * Answers a property key on a temporal value by comparing it with fixed names and computing an
 * Integer, an offset text or a zone name from the payload. An empty answer means the key is not
 * known at that level, which lets the functions chain: the datetime forms try the date keys first
 * and fall through to their offset, epoch and time keys. A duration has a key set of its own and
 * takes no part in that chain. Nothing is stored between calls.
 */
#include "cypher/temporal/components.h"

#include "core/util/checked.h"
#include "cypher/temporal/text_form.h"

namespace cypher::temporal {

namespace {

// Holds a DateTime's instant in nanoseconds, which passes 64 bits about 292 years from 1970;
// __extension__ lets the non-standard type through pedantic builds.
__extension__ typedef __int128 i128;

// Signed, since a duration's parts can be negative: dividing a negative int64_t by an unsigned
// 64-bit constant would first turn it into a huge positive number.
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerMicro = 1'000;
constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSignedNanosPerMinute = 60 * kNanosPerSec;
constexpr int64_t kSignedNanosPerHour = 60 * kSignedNanosPerMinute;

// With overloads for both 64-bit types, a plain int or unsigned argument would be ambiguous, hence
// the int64_t{...} at the calls.
CypherValue integer(int64_t v) { return CypherValue(v); }
CypherValue integer(uint64_t v) { return CypherValue(static_cast<int64_t>(v)); }

}  // namespace

std::optional<CypherValue> date_component(CalendarDate date, std::string_view key) {
  const YearMonthDay ymd = date.ymd();
  if (key == "year") return integer(int64_t{ymd.year});
  if (key == "month") return integer(int64_t{ymd.month});
  if (key == "day") return integer(int64_t{ymd.day});
  if (key == "quarter") return integer(int64_t{(ymd.month - 1) / 3 + 1});
  if (key == "week") return integer(int64_t{date.iso_week().week});
  // The ISO week year can differ from the calendar year: 2021-01-01 lies in week 53 of 2020, so it
  // answers year 2021 and weekYear 2020.
  if (key == "weekYear") return integer(int64_t{date.iso_week().year});
  if (key == "ordinalDay") return integer(int64_t{date.day_of_year()});
  if (key == "dayOfWeek" || key == "weekDay") return integer(int64_t{date.iso_weekday()});
  if (key == "dayOfQuarter") {
    const unsigned first_month = (ymd.month - 1) / 3 * 3 + 1;
    // The first day of a quarter always exists in the date's year.
    const CalendarDate start = *CalendarDate::from_ymd(ymd.year, first_month, 1);
    // Counted from 1: for August 15th first_month is 7 / 3 * 3 + 1 = 7, and the 45 days since July
    // 1st give 46.
    return integer(CalendarDate::days_between(start, date) + 1);
  }
  return std::nullopt;
}

std::optional<CypherValue> time_component(uint64_t nanos, std::string_view key) {
  constexpr uint64_t sec = kNanosPerSecond;
  if (key == "hour") return integer(nanos / kNanosPerHour);
  if (key == "minute") return integer(nanos / sec % 3600 / 60);
  if (key == "second") return integer(nanos / sec % 60);
  if (key == "millisecond") return integer(nanos % sec / static_cast<uint64_t>(kNanosPerMilli));
  if (key == "microsecond") return integer(nanos % sec / static_cast<uint64_t>(kNanosPerMicro));
  if (key == "nanosecond") return integer(nanos % sec);
  return std::nullopt;
}

namespace {

// The offset keys shared by times and datetimes; "timezone" is answered by
// the callers, which differ on it.
std::optional<CypherValue> offset_component(int32_t offset_secs, std::string_view key) {
  if (key == "offset") return CypherValue(fmt_offset(offset_secs));
  if (key == "offsetMinutes") return integer(int64_t{offset_secs / 60});
  if (key == "offsetSeconds") return integer(int64_t{offset_secs});
  return std::nullopt;
}

}  // namespace

std::optional<CypherValue> time_offset_component(uint64_t nanos, int32_t offset_secs, std::string_view key) {
  if (key == "timezone") return CypherValue(fmt_offset(offset_secs));
  if (auto v = offset_component(offset_secs, key)) return v;
  return time_component(nanos, key);
}

std::optional<CypherValue> component(const CypherLocalDateTime& value, std::string_view key) {
  if (auto v = date_component(value.date, key)) return v;
  if (auto v = time_component(value.nanos, key)) return v;
  // The day count carries the sign and the time of day is added to it: half a second before 1970
  // is day -1 plus 86399 seconds, so epochSeconds is -1.
  const int64_t days = value.date.days_since_epoch();
  // Both sums stay far inside 64 bits: days is below 10^8 in magnitude.
  if (key == "epochSeconds")
    return integer(days * 86'400 + static_cast<int64_t>(value.nanos / kNanosPerSecond));
  if (key == "epochMillis")
    return integer(days * 86'400'000 +
                   static_cast<int64_t>(value.nanos / static_cast<uint64_t>(kNanosPerMilli)));
  return std::nullopt;
}

std::optional<CypherValue> component(const CypherDateTime& value, std::string_view key) {
  if (auto v = date_component(value.date, key)) return v;
  if (key == "timezone") {
    if (value.tz_name) return CypherValue(*value.tz_name);
    return CypherValue(fmt_offset(value.offset_secs));
  }
  if (auto v = offset_component(value.offset_secs, key)) return v;
  if (key == "epochSeconds" || key == "epochMillis") {
    // Taking the offset off turns the wall clock into the instant: 1970-01-01T01:00 at +01:00
    // gives 3600 s - 3600 s = 0.
    const i128 instant = i128{value.date.days_since_epoch()} * i128{kNanosPerDay} + i128{value.nanos} -
                         i128{value.offset_secs} * kNanosPerSec;
    // Division truncates toward zero, as the keys require; the quotients
    // fit 64 bits for every date of the supported range.
    const i128 q = key == "epochSeconds" ? instant / kNanosPerSec : instant / kNanosPerMilli;
    return integer(static_cast<int64_t>(q));
  }
  return time_component(value.nanos, key);
}

std::optional<CypherValue> component(const CypherDuration& value, std::string_view key) {
  // Every divisor below is a positive constant: the floor forms are never empty.
  using core::util::floor_div;
  using core::util::floor_mod;
  const int64_t m = value.months;
  const int64_t d = value.days;
  const int64_t n = value.nanos;
  // Months, days and nanoseconds are read apart and never converted into each other, so 36 hours
  // answer hours 36 and days 0.
  if (key == "years") return integer(m / 12);
  if (key == "quarters") return integer(m / 3);
  if (key == "months") return integer(m);
  if (key == "weeks") return integer(d / 7);
  if (key == "days") return integer(d);
  if (key == "hours") return integer(*floor_div(n, kSignedNanosPerHour));
  if (key == "minutes") return integer(*floor_div(n, kSignedNanosPerMinute));
  if (key == "seconds") return integer(*floor_div(n, kNanosPerSec));
  if (key == "milliseconds") return integer(*floor_div(n, kNanosPerMilli));
  if (key == "microseconds") return integer(*floor_div(n, kNanosPerMicro));
  if (key == "nanoseconds") return integer(n);
  if (key == "quartersOfYear") return integer(*floor_mod(m, int64_t{12}) / 3);
  if (key == "monthsOfYear") return integer(*floor_mod(m, int64_t{12}));
  if (key == "monthsOfQuarter") return integer(*floor_mod(m, int64_t{3}));
  if (key == "daysOfWeek") return integer(*floor_mod(d, int64_t{7}));
  // The total is truncated before the floor remainder is taken: -90 seconds is -1 whole minute,
  // which gives minutesOfHour 59, while secondsOfMinute is -90 mod 60 = 30.
  if (key == "minutesOfHour") return integer(*floor_mod(n / kSignedNanosPerMinute, int64_t{60}));
  if (key == "secondsOfMinute") return integer(*floor_mod(n / kNanosPerSec, int64_t{60}));
  if (key == "millisecondsOfSecond") return integer(*floor_mod(n / kNanosPerMilli, int64_t{1000}));
  if (key == "microsecondsOfSecond") return integer(*floor_mod(n / kNanosPerMicro, int64_t{1'000'000}));
  if (key == "nanosecondsOfSecond") return integer(*floor_mod(n, kNanosPerSec));
  return std::nullopt;
}

}  // namespace cypher::temporal
