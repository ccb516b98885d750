/*
 * Builds temporal values from query function arguments: no argument reads the statement clock, a
 * String goes to a parser, a Map is put together from its entries, and a temporal value is
 * converted. For maps, a base value found under keys such as "date" or "datetime" supplies the
 * defaults, and single keys such as "month" or "hour" replace parts of it. The datetime map runs
 * in a fixed order, date and time of day first and then the zone, because a named zone's offset
 * depends on both. The epoch forms all end in datetime_at_epoch, and errors travel up through TRY.
 */
#include "cypher/temporal/constructors.h"

#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/temporal/arithmetic.h"
#include "cypher/temporal/statement_clock.h"
#include "cypher/temporal/temporal_error.h"
#include "cypher/temporal/text_parse.h"
#include "cypher/temporal/time_zones.h"

namespace cypher::temporal {

namespace {

using Kind = CypherValue::Kind;

// Callers take an empty answer as no entry and use a default, so an entry that integral_number
// does not read is passed over and not reported.
std::optional<int64_t> integral_entry(const CypherMap& m, std::string_view key) {
  return integral_number(m.find(key));
}

// The text under `key`, when the entry is a String.
std::optional<std::string_view> string_entry(const CypherMap& m, std::string_view key) {
  const CypherValue* v = m.find(key);
  if (v && v->kind() == Kind::String) return v->as_string();
  return std::nullopt;
}

// What `read` answers for the first of `keys` whose entry it answers for.
template <typename T, typename Read>
std::optional<T> first_of(const CypherMap& m, std::initializer_list<std::string_view> keys, Read read) {
  // The order of `keys` is their precedence, and an entry that `read` cannot use does not end the
  // search: with a String under "date", map_base_date goes on to "datetime".
  for (std::string_view key : keys)
    if (const CypherValue* v = m.find(key))
      if (std::optional<T> found = read(*v)) return found;
  return std::nullopt;
}

ClockReading clock() { return statement_clock(); }

uint64_t clock_nanos(const ClockReading& now) {
  return uint64_t{now.second_of_day} * kNanosPerSecond + now.nanosecond;
}

// The function name fills both ends of the message, so it must also read as the name of the result
// type.
QueryError cannot_convert(std::string_view function, const CypherValue& v) {
  return mistyped(fmt::format("{}() cannot convert {} to {}", function, v.type_name(), function));
}

QueryExpected<void> at_most_one(std::string_view function, TemporalArgs args) {
  // Must run before a constructor looks at args[0]: with the empty case handled next, exactly one
  // argument is left.
  if (args.size() > 1)
    return std::unexpected(mistyped(fmt::format("{}() expects 0 or 1 argument", function)));
  return {};
}

// Steps shared by the date, local datetime and datetime maps: the week,
// ordinal, quarter and calendar forms over the base date.
QueryExpected<CalendarDate> date_from_components(const CypherMap& m) {
  // The first key found of week, ordinalDay and quarter picks the form, and the keys of the other
  // forms are then not read; month and day count only when none of the three is there. A year
  // entry wins over the base's year, and with neither the year is 0.
  const std::optional<CalendarDate> base = map_base_date(m);
  const std::optional<int64_t> year_component = integral_entry(m, "year");
  const int64_t year = year_component.value_or(base ? base->year() : 0);

  if (const auto week = integral_entry(m, "week")) {
    const int64_t weekday = integral_entry(m, "dayOfWeek").value_or(base ? base->iso_weekday() : 1);
    if (weekday < 1 || weekday > 7) return std::unexpected(refused("dayOfWeek must be 1-7"));
    // Week numbers belong to the ISO week year, so the base gives that and not its calendar year:
    // a base of 2021-01-01 with week 10 means week 10 of 2020.
    const int64_t week_year = year_component.value_or(base ? base->iso_week().year : 0);
    auto date = CalendarDate::from_iso_week(week_year, *week, weekday);
    if (!date) return std::unexpected(refused("invalid ISO week date"));
    return *date;
  }
  if (const auto ordinal = integral_entry(m, "ordinalDay")) {
    auto date = CalendarDate::from_ordinal(year, *ordinal);
    if (!date) return std::unexpected(refused("invalid ordinal date"));
    return *date;
  }
  if (const auto quarter = integral_entry(m, "quarter")) {
    // The quarter's first month; a quarter far out of range has none.
    auto first_month = core::util::checked_mul<int64_t>(*quarter, 3);
    // Quarter q begins in month 3q - 2, so quarter 3 gives 7. Only overflow is caught here;
    // quarter 5 gives month 13, which is left for from_ymd to reject.
    if (first_month) first_month = core::util::checked_add<int64_t>(*first_month, -2);
    if (!first_month) return std::unexpected(refused("invalid quarter date"));
    if (const auto day_of_quarter = integral_entry(m, "dayOfQuarter")) {
      auto first = CalendarDate::from_ymd(year, *first_month, 1);
      if (!first) return std::unexpected(refused("invalid quarter date"));
      auto offset = core::util::checked_add<int64_t>(*day_of_quarter, -1);
      if (!offset) return std::unexpected(out_of_range("date overflow adding days"));
      // The day is not held to the quarter's length: dayOfQuarter 100 in the first quarter of 2023
      // is January 1st plus 99 days, April 10th.
      return add_days(*first, *offset);
    }
    // The base's month and day, moved to the same place in quarter q.
    auto date = base ? CalendarDate::from_ymd(year, *first_month + (base->month() - 1) % 3, base->day())
                     : CalendarDate::from_ymd(year, *first_month, 1);
    // A day missing in the target month is refused, not clamped: a base of May 31st moved to
    // quarter 1 asks for month 1 + (5 - 1) % 3 = 2, and February 31st does not exist.
    if (!date) return std::unexpected(refused("invalid quarter date"));
    return *date;
  }
  const int64_t month = integral_entry(m, "month").value_or(base ? base->month() : 1);
  const int64_t day = integral_entry(m, "day").value_or(base ? base->day() : 1);
  // The base's day is kept as it is when only the year or month changes, so a base of 2024-02-29
  // with year 2023 is an invalid date.
  auto date = CalendarDate::from_ymd(year, month, day);
  if (!date) return std::unexpected(refused("invalid date"));
  return *date;
}

QueryExpected<CypherValue> date_from_map(const CypherMap& m) {
  // A String here is the whole answer and the other entries are ignored; a temporal value under
  // the same key becomes the base in date_from_components.
  if (auto text = string_entry(m, "date")) return CypherValue(CypherDate{TRY(parse_date(*text))});
  return CypherValue(CypherDate{TRY(date_from_components(m))});
}

QueryExpected<CypherValue> localtime_from_map(const CypherMap& m) {
  if (auto text = string_entry(m, "time")) return CypherValue(TRY(parse_local_time(*text)));
  // Text under "localtime" counts only when there is no "time" entry at all; a temporal value
  // under "time" has to reach map_base_time below.
  if (!m.find("time"))
    if (auto text = string_entry(m, "localtime")) return CypherValue(TRY(parse_local_time(*text)));
  return CypherValue(CypherLocalTime{TRY(map_time_nanos(m, map_base_time(m)))});
}

QueryExpected<CypherValue> time_from_map(const CypherMap& m) {
  if (auto text = string_entry(m, "time")) return CypherValue(TRY(parse_time(*text)));
  uint64_t nanos = TRY(map_time_nanos(m, map_base_time(m)));
  const std::optional<int32_t> base_offset = map_base_offset(m);
  const std::optional<std::string_view> zone = string_entry(m, "timezone");
  // A time has no date to look a named zone up at, so the zone's current offset is used. Without a
  // "timezone" entry the base keeps its own offset.
  const int32_t offset = zone ? TRY(zone_offset_now(*zone)) : base_offset.value_or(0);
  // Without a base offset the zone only labels the time read from the map. With one, 23:30 at
  // +01:00 put into +03:00 moves by 7200 seconds to 25:30, which wraps to 01:30. Keys such as
  // "hour" were applied before, so they are read in the base's offset.
  if (base_offset && zone && offset != *base_offset) {
    // Keep the instant; a time has no day to carry into.
    const int64_t delta = (int64_t{offset} - *base_offset) * static_cast<int64_t>(kNanosPerSecond);
    nanos = static_cast<uint64_t>(
        *core::util::floor_mod(static_cast<int64_t>(nanos) + delta, static_cast<int64_t>(kNanosPerDay)));
  }
  return CypherValue(CypherTime{nanos, offset});
}

QueryExpected<CypherValue> localdatetime_from_map(const CypherMap& m) {
  if (auto text = string_entry(m, "localdatetime")) return CypherValue(TRY(parse_local_datetime(*text)));
  const CalendarDate date = TRY(date_from_components(m));
  return CypherValue(CypherLocalDateTime{date, TRY(map_time_nanos(m, map_base_time(m)))});
}

QueryExpected<CypherValue> datetime_at_epoch(int64_t seconds, int64_t nanos);

// {epochSeconds: s} or {epochMillis: ms}, with "millisecond", "microsecond"
// and "nanosecond" added: the instant that long after 1970-01-01T00:00Z,
// shown in the map's "timezone" (an offset, or a named zone's offset at
// that instant), else in UTC.
QueryExpected<CypherValue> datetime_from_epoch_map(const CypherMap& m) {
  using core::util::floor_div;
  using core::util::floor_mod;
  // An instant whose seconds or nanoseconds do not fit 64 bits is reported with the same message
  // add_days gives for a date out of range.
  const auto overflow = [] { return std::unexpected(out_of_range("date overflow adding days")); };
  int64_t seconds = integral_entry(m, "epochSeconds").value_or(0);
  int64_t nanos = 0;
  if (const auto millis = integral_entry(m, "epochMillis")) {
    // Added to epochSeconds when both are given. Rounding down keeps the rest non-negative: -1500
    // ms is -2 seconds and 500,000,000 ns.
    const auto sum = core::util::checked_add<int64_t>(seconds, *floor_div(*millis, int64_t{1000}));
    if (!sum) return overflow();
    seconds = *sum;
    nanos = *floor_mod(*millis, int64_t{1000}) * 1'000'000;
  }
  const std::pair<const char*, int64_t> fractions[] = {
      {"millisecond", 1'000'000}, {"microsecond", 1'000}, {"nanosecond", 1}};
  // The three fractions add up and need not stay below a second or above zero; datetime_at_epoch
  // carries the excess into the seconds.
  for (const auto& [key, unit] : fractions) {
    const auto part = integral_entry(m, key);
    if (!part) continue;
    auto scaled = core::util::checked_mul<int64_t>(*part, unit);
    if (scaled) scaled = core::util::checked_add<int64_t>(nanos, *scaled);
    if (!scaled) return overflow();
    nanos = *scaled;
  }
  const CypherValue utc = TRY(datetime_at_epoch(seconds, nanos));
  const std::optional<std::string_view> zone = string_entry(m, "timezone");
  if (!zone) return utc;
  // Repeats the carry of datetime_at_epoch, so that the zone is looked up at the same second: 10 s
  // and -1 ns is second 9.
  const auto total_seconds =
      core::util::checked_add<int64_t>(seconds, *floor_div(nanos, int64_t{1'000'000'000}));
  if (!total_seconds) return overflow();
  const int32_t offset = TRY(zone_offset_at(*zone, *total_seconds));
  const CypherDateTime& at = utc.as_datetime();
  const CypherLocalDateTime local =
      TRY(shift_local(at.date, at.nanos, int64_t{offset} * static_cast<int64_t>(kNanosPerSecond)));
  // An offset text is not a zone name, so it is kept only as the offset. The same test decides in
  // map_zone, and the two must agree.
  const bool named = !(*zone == "Z" || *zone == "z" || zone->starts_with('+') || zone->starts_with('-'));
  return CypherValue(CypherDateTime(local.date, local.nanos, offset, named ? ZoneName(*zone) : ZoneName()));
}

QueryExpected<CypherValue> datetime_from_map(const CypherMap& m) {
  if (auto text = string_entry(m, "datetime")) return CypherValue(TRY(parse_datetime(*text)));
  // Either epoch key settles the whole instant, so calendar and time keys such as "year" or "hour"
  // are not read in that case.
  if (integral_entry(m, "epochSeconds") || integral_entry(m, "epochMillis"))
    return datetime_from_epoch_map(m);
  CalendarDate date = TRY(date_from_components(m));
  uint64_t nanos = TRY(map_time_nanos(m, map_base_time(m)));
  auto [offset, zone] = TRY(map_zone(m));
  // For a zone given by name, map_zone answers the offset of today, which can be wrong for the
  // date built here: Europe/Paris is at +01:00 in January and +02:00 in July.
  if (zone) offset = TRY(resolve_zone_offset(*zone, date, nanos));

  if (std::optional<int32_t> base_offset = map_base_offset(m)) {
    // The entries may have moved the base across a clock change, so its named zone is resolved
    // again: a July value in Europe/Paris with month 1 counts from +01:00. If that fails, the
    // offset stored in the base stands.
    if (const auto base_zone = map_base_zone(m))
      if (auto resolved = resolve_zone_offset(*base_zone, date, nanos)) base_offset = *resolved;
    // Without a "timezone" entry the wall clock built above stays as it is. With one, 12:00 at
    // +01:00 put into +03:00 has a delta of 7200 seconds and becomes 14:00.
    if (map_timezone_entry(m) && offset != *base_offset) {
      // A new zone for the base value keeps its instant.
      const int64_t delta = (int64_t{offset} - *base_offset) * static_cast<int64_t>(kNanosPerSecond);
      const CypherLocalDateTime moved = TRY(shift_local(date, nanos, delta));
      date = moved.date;
      nanos = moved.nanos;
    }
  }
  return CypherValue(CypherDateTime(date, nanos, offset, std::move(zone)));
}

// Durations from maps are computed in double precision, as fractional
// components need.
CypherDuration duration_from_map(const CypherMap& m) {
  // A missing entry, or one that is not a number, counts as 0.
  auto number = [&](std::string_view key) {
    const CypherValue* v = m.find(key);
    if (v && v->kind() == Kind::Integer) return static_cast<double>(v->as_int());
    if (v && v->kind() == Kind::Float) return v->as_float();
    return 0.0;
  };
  const double months_f = number("years") * 12 + number("months");
  const double days_f = number("weeks") * 7 + number("days");
  const double nanos_f = number("hours") * static_cast<double>(kNanosPerHour) +
                         number("minutes") * static_cast<double>(kNanosPerMinute) +
                         number("seconds") * static_cast<double>(kNanosPerSecond) +
                         number("milliseconds") * 1e6 + number("microseconds") * 1e3 + number("nanoseconds");
  // Fractions only move down, from months to days to nanoseconds: 1.5 months is 1 month and 0.5 *
  // 30.436875 = 15.2184375 days, so 15 days and 0.2184375 of a day, 18873 seconds. Whole hours
  // never become days. Truncation keeps the sign, so negative parts carry negative fractions.
  const double d = (months_f - std::trunc(months_f)) * 30.436875 + days_f;
  const double nanos = (d - std::trunc(d)) * static_cast<double>(kNanosPerDay) + nanos_f;
  using core::util::saturating_float_to_int;
  // A map can hold numbers past the 64-bit range, and a plain cast of such a double would be
  // undefined behaviour.
  return {saturating_float_to_int<int64_t>(months_f), saturating_float_to_int<int64_t>(d),
          saturating_float_to_int<int64_t>(nanos)};
}

// The UTC datetime `seconds` + `nanos` after the epoch.
QueryExpected<CypherValue> datetime_at_epoch(int64_t seconds, int64_t nanos) {
  using core::util::floor_div;
  using core::util::floor_mod;
  constexpr auto kNs = static_cast<int64_t>(kNanosPerSecond);
  // `nanos` may be negative or longer than a second. For 0 s and -1 ns the total is -1 second, the
  // day is -1 and the time is 86399 s plus 999,999,999 ns: the last nanosecond of 1969-12-31.
  auto total_seconds = core::util::checked_add<int64_t>(seconds, *floor_div(nanos, kNs));
  if (!total_seconds) return std::unexpected(out_of_range("date overflow adding days"));
  const int64_t days = *floor_div(*total_seconds, kSecondsPerDay);
  // A default CalendarDate is 1970-01-01, the day the count starts from.
  const CalendarDate date = TRY(add_days(CalendarDate(), days));
  const auto time =
      static_cast<uint64_t>(*floor_mod(*total_seconds, kSecondsPerDay) * kNs + *floor_mod(nanos, kNs));
  return CypherValue(CypherDateTime(date, time, 0));
}

}  // namespace

std::optional<CalendarDate> map_base_date(const CypherMap& m) {
  return first_of<CalendarDate>(m, {"date", "datetime", "localdatetime"}, local_date_of);
}

// The keys holding only a time come first, so a map with both "datetime" and "time" takes its date
// from one and its time from the other.
std::optional<uint64_t> map_base_time(const CypherMap& m) {
  return first_of<uint64_t>(m, {"time", "localtime", "datetime", "localdatetime"}, local_time_of);
}

std::optional<int32_t> map_base_offset(const CypherMap& m) {
  return first_of<int32_t>(m, {"time", "datetime"}, offset_of);
}

std::optional<std::string_view> map_base_zone(const CypherMap& m) {
  // A DateTime under "date" gives its zone name here although map_base_offset does not look at
  // that key; datetime_from_map then works the offset out from the name.
  return first_of<std::string_view>(m, {"time", "datetime", "date", "localdatetime"},
                                    [](const CypherValue& v) -> std::optional<std::string_view> {
                                      if (v.kind() == Kind::DateTime && v.as_datetime().tz_name)
                                        return *v.as_datetime().tz_name;
                                      return std::nullopt;
                                    });
}

const CypherValue* map_timezone_entry(const CypherMap& m) { return m.find("timezone"); }

QueryExpected<uint64_t> map_time_nanos(const CypherMap& m, std::optional<uint64_t> base) {
  const uint64_t b = base.value_or(0);
  const int64_t seconds_of_base = static_cast<int64_t>(b / kNanosPerSecond);
  // The base's fraction of a second is held apart, so it either survives whole or is dropped
  // whole.
  int64_t fields[6] = {
      static_cast<int64_t>(b / kNanosPerHour), (seconds_of_base % 3600) / 60, seconds_of_base % 60, 0, 0, 0};
  int64_t fraction = static_cast<int64_t>(b % kNanosPerSecond);
  static constexpr std::string_view kKeys[6] = {"hour",        "minute",      "second",
                                                "millisecond", "microsecond", "nanosecond"};
  static constexpr int64_t kWeights[6] = {static_cast<int64_t>(kNanosPerHour),
                                          static_cast<int64_t>(kNanosPerMinute),
                                          static_cast<int64_t>(kNanosPerSecond),
                                          1'000'000,
                                          1'000,
                                          1};
  for (size_t i = 0; i < 6; ++i) {
    const CypherValue* v = m.find(kKeys[i]);
    // Must be settled before the sum: a base of 10:30:15.5 with millisecond 7 is 10:30:15.007, not
    // 10:30:15.507. The sub-second keys add to each other, so millisecond 1 and microsecond 5 are
    // 1,005,000 ns.
    if (i >= 3 && v) fraction = 0;  // a sub-second key replaces the base's fraction
    if (auto n = integral_number(v)) fields[i] = *n;
  }
  // Summed exactly: a total past 64 bits is as far outside the day as any.
  std::optional<int64_t> total = fraction;
  for (size_t i = 0; i < 6 && total; ++i) {
    auto part = core::util::checked_mul<int64_t>(fields[i], kWeights[i]);
    total = part ? core::util::checked_add<int64_t>(*total, *part) : std::nullopt;
  }
  // Only the sum is checked, not each field: hour 1 with minute 90 is 02:30, while hour 24 is
  // refused.
  if (!total || *total < 0 || *total >= static_cast<int64_t>(kNanosPerDay))
    return std::unexpected(refused("time of day out of range"));
  return static_cast<uint64_t>(*total);
}

QueryExpected<OffsetAndZone> map_zone(const CypherMap& m) {
  if (auto text = string_entry(m, "timezone")) {
    if (*text == "Z" || *text == "z" || text->starts_with('+') || text->starts_with('-'))
      return OffsetAndZone{TRY(parse_offset(*text)), {}};
    // The offset is provisional for a datetime, which resolves the name again at its own date.
    return OffsetAndZone{TRY(zone_offset_now(*text)), ZoneName(*text)};
  }
  // Reached also when "timezone" is present but not a String; the base's zone and offset then
  // apply.
  const std::optional<std::string_view> zone = map_base_zone(m);
  return OffsetAndZone{map_base_offset(m).value_or(0), zone ? ZoneName(*zone) : ZoneName()};
}

QueryExpected<CypherValue> construct_date(TemporalArgs args) {
  TRY(at_most_one("date", args));
  if (args.empty()) return CypherValue(CypherDate{clock().date});
  const CypherValue& v = args[0];
  switch (v.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::String:
      return CypherValue(CypherDate{TRY(parse_date(v.as_string()))});
    case Kind::Map:
      return date_from_map(v.as_map());
    case Kind::Date:
    case Kind::LocalDateTime:
    case Kind::DateTime:
      // The dereference relies on the case list: each kind named here has a local date. A kind
      // added to it must have one too.
      return CypherValue(CypherDate{*local_date_of(v)});
    default:
      return std::unexpected(cannot_convert("date", v));
  }
}

QueryExpected<CypherValue> construct_localtime(TemporalArgs args) {
  TRY(at_most_one("localtime", args));
  if (args.empty()) return CypherValue(CypherLocalTime{clock_nanos(clock())});
  const CypherValue& v = args[0];
  switch (v.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::String:
      return CypherValue(TRY(parse_local_time(v.as_string())));
    case Kind::Map:
      return localtime_from_map(v.as_map());
    case Kind::LocalTime:
    case Kind::Time:
    case Kind::LocalDateTime:
    case Kind::DateTime:
      // The wall clock is taken as it stands and the offset dropped, so 10:00 at +02:00 becomes
      // 10:00.
      return CypherValue(CypherLocalTime{*local_time_of(v)});
    default:
      return std::unexpected(cannot_convert("localtime", v));
  }
}

QueryExpected<CypherValue> construct_time(TemporalArgs args) {
  TRY(at_most_one("time", args));
  if (args.empty()) return CypherValue(CypherTime{clock_nanos(clock()), 0});
  const CypherValue& v = args[0];
  switch (v.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::String:
      return CypherValue(TRY(parse_time(v.as_string())));
    case Kind::Map:
      return time_from_map(v.as_map());
    case Kind::LocalTime:
    case Kind::Time:
    case Kind::LocalDateTime:
    case Kind::DateTime:
      // Local kinds get offset 0, and a DateTime's zone name is reduced to the offset it has.
      return CypherValue(CypherTime{*local_time_of(v), offset_of(v).value_or(0)});
    default:
      return std::unexpected(cannot_convert("time", v));
  }
}

QueryExpected<CypherValue> construct_localdatetime(TemporalArgs args) {
  TRY(at_most_one("localdatetime", args));
  if (args.empty()) {
    // One reading serves both halves, so date and time cannot fall on different sides of midnight.
    const ClockReading now = clock();
    return CypherValue(CypherLocalDateTime{now.date, clock_nanos(now)});
  }
  const CypherValue& v = args[0];
  switch (v.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::String:
      return CypherValue(TRY(parse_local_datetime(v.as_string())));
    case Kind::Map:
      return localdatetime_from_map(v.as_map());
    case Kind::Date:
    case Kind::LocalDateTime:
    case Kind::DateTime:
      // A Date has no time of day and becomes midnight.
      return CypherValue(CypherLocalDateTime{*local_date_of(v), local_time_of(v).value_or(0)});
    default:
      return std::unexpected(cannot_convert("localdatetime", v));
  }
}

QueryExpected<CypherValue> construct_datetime(TemporalArgs args) {
  TRY(at_most_one("datetime", args));
  if (args.empty()) {
    const ClockReading now = clock();
    return CypherValue(CypherDateTime(now.date, clock_nanos(now), 0));
  }
  const CypherValue& v = args[0];
  switch (v.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::String:
      return CypherValue(TRY(parse_datetime(v.as_string())));
    case Kind::Map:
      return datetime_from_map(v.as_map());
    case Kind::Date:
    case Kind::LocalDateTime:
      return CypherValue(CypherDateTime(*local_date_of(v), local_time_of(v).value_or(0), 0));
    case Kind::DateTime:
      return v;
    default:
      return std::unexpected(cannot_convert("datetime", v));
  }
}

QueryExpected<CypherValue> construct_duration(TemporalArgs args) {
  // There is no current duration to fall back on, so an empty call is an error, unlike in the
  // other constructors.
  if (args.empty()) return std::unexpected(mistyped("duration() requires an argument"));
  if (args.size() > 1) return std::unexpected(mistyped("duration() expects 1 argument"));
  const CypherValue& v = args[0];
  switch (v.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::String:
      return CypherValue(TRY(parse_duration(v.as_string())));
    case Kind::Map:
      return CypherValue(duration_from_map(v.as_map()));
    case Kind::Duration:
      return v;
    default:
      return std::unexpected(cannot_convert("duration", v));
  }
}

QueryExpected<CypherValue> datetime_from_epoch(TemporalArgs args) {
  if (args.size() != 2) return std::unexpected(mistyped("datetime.fromepoch() expects 2 arguments"));
  const auto seconds = integral_number(&args[0]);
  // An argument that cannot be read as an integer is an error here, whereas the map forms pass
  // such an entry over.
  if (!seconds) return std::unexpected(mistyped("datetime.fromepoch() expects integer seconds"));
  const auto nanos = integral_number(&args[1]);
  if (!nanos) return std::unexpected(mistyped("datetime.fromepoch() expects integer nanoseconds"));
  return datetime_at_epoch(*seconds, *nanos);
}

QueryExpected<CypherValue> datetime_from_epoch_millis(TemporalArgs args) {
  if (args.size() != 1) return std::unexpected(mistyped("datetime.fromepochmillis() expects 1 argument"));
  const auto millis = integral_number(&args[0]);
  if (!millis) return std::unexpected(mistyped("datetime.fromepochmillis() expects integer milliseconds"));
  // Rounded down, so -1 ms becomes second -1 and 999,000,000 ns.
  const int64_t seconds = *core::util::floor_div(*millis, int64_t{1000});
  return datetime_at_epoch(seconds, *core::util::floor_mod(*millis, int64_t{1000}) * 1'000'000);
}

QueryExpected<CypherValue> current_time(TemporalArgs args) {
  // Only a leading Null matters; other arguments are ignored, not counted or rejected.
  if (!args.empty() && args[0].is_null()) return CypherValue();
  return construct_time({});
}

QueryExpected<CypherValue> current_localdatetime(TemporalArgs args) {
  if (!args.empty() && args[0].is_null()) return CypherValue();
  return construct_localdatetime({});
}

QueryExpected<CypherValue> current_datetime(TemporalArgs args) {
  // Otherwise the result is that of datetime() without arguments: the statement clock at offset 0
  // with no zone name.
  if (!args.empty() && args[0].is_null()) return CypherValue();
  return construct_datetime({});
}

}  // namespace cypher::temporal
