/*
 * Rounds a temporal value down to the start of a unit, then adjusts the finer fields from an
 * optional override map. The four entry functions first extract a time of day or a whole date and
 * time from the value, then truncate it, and apply overrides last. An unknown unit or an
 * unsuitable value kind returns an error, whereas an unusable override leaves the result as it
 * was. Unit names are looked up in two tables ordered coarsest first, and a unit's position there
 * decides which overrides count as finer. For a datetime the zone is settled last, because its
 * offset depends on the final local date and time.
 */
#include "cypher/temporal/truncation.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/temporal/temporal_args.h"
#include "cypher/temporal/temporal_error.h"
#include "cypher/temporal/text_parse.h"
#include "cypher/temporal/time_zones.h"

namespace cypher::temporal {

namespace {

using Kind = CypherValue::Kind;

// Coarsest first; the overrides below a unit are the entries after it.
constexpr std::array<std::string_view, 9> kDateUnitOrder = {
    "millennium", "century", "decade", "year", "weekyear", "quarter", "month", "week", "day"};

// The weight is the length of one unit in nanoseconds, used both as the rounding step and as the
// multiplier of an override.
struct TimeField {
  std::string_view name;
  int64_t weight;
};
constexpr std::array<TimeField, 6> kTimeFields = {{{"hour", 3'600'000'000'000},
                                                   {"minute", 60'000'000'000},
                                                   {"second", 1'000'000'000},
                                                   {"millisecond", 1'000'000},
                                                   {"microsecond", 1'000},
                                                   {"nanosecond", 1}}};

// The position of a time unit in kTimeFields, for "hour" to "microsecond".
std::optional<size_t> time_unit_index(std::string_view unit) {
  // The bound leaves out the last entry, so "nanosecond" is refused as a unit yet still works as
  // an override key.
  for (size_t i = 0; i + 1 < kTimeFields.size(); ++i)
    if (kTimeFields[i].name == unit) return i;
  return std::nullopt;
}

// "day" is found here and not among the time units, which is how callers tell a date truncation
// from a time truncation.
std::optional<size_t> date_unit_index(std::string_view unit) {
  for (size_t i = 0; i < kDateUnitOrder.size(); ++i)
    if (kDateUnitOrder[i] == unit) return i;
  return std::nullopt;
}

// A missing key and a value of another kind look the same to the caller, so both leave the field
// alone.
std::optional<int64_t> integer_entry(const CypherMap& m, std::string_view key) {
  const CypherValue* v = m.find(key);
  if (v && v->kind() == Kind::Integer) return v->as_int();
  return std::nullopt;
}

std::optional<std::string_view> timezone_override(const CypherMap* m) {
  if (!m) return std::nullopt;
  const CypherValue* v = m->find("timezone");
  if (v && v->kind() == Kind::String) return v->as_string();
  return std::nullopt;
}

// The local date, time of day, offset and zone name that the datetime
// truncations start from.
QueryExpected<CypherDateTime> datetime_parts(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Date:
      // A plain date stands for its midnight at offset 0, without a zone name.
      return CypherDateTime(value.as_date().date, 0, 0);
    case Kind::LocalDateTime:
      return CypherDateTime(value.as_local_datetime().date, value.as_local_datetime().nanos, 0);
    case Kind::DateTime:
      return value.as_datetime();
    default:
      return std::unexpected(mistyped("truncation requires a datetime-like temporal value"));
  }
}

QueryExpected<DateAndTime> truncate_date_and_time(std::string_view unit, const CypherDateTime& parts,
                                                  const CypherMap* overrides) {
  // Only one half is truncated below: a time unit leaves the date whole, and a date unit leaves
  // the time at this midnight.
  DateAndTime result{parts.date, 0};
  if (time_unit_index(unit))
    result.nanos = TRY(truncate_time_of_day(parts.nanos, unit));
  else
    result.date = TRY(truncate_date(parts.date, unit));
  if (overrides) result = fill_truncated_datetime(result.date, result.nanos, *overrides, unit);
  return result;
}

}  // namespace

QueryExpected<CalendarDate> truncate_date(CalendarDate date, std::string_view unit) {
  const YearMonthDay d = date.ymd();
  std::optional<CalendarDate> result;
  // Integer division drops the lower part: 2024 gives 2000 for a century and 2020 for a decade,
  // and August gives (8 - 1) / 3 * 3 + 1 = 7, the first month of its quarter. "weekyear" takes the
  // ISO year, which can differ from the calendar year: 2021-01-01 belongs to 2020, whose first
  // week starts on 2019-12-30. "week" steps back to Monday, so a Wednesday (3) moves by -2 days.
  if (unit == "millennium")
    result = CalendarDate::from_ymd(d.year / 1000 * 1000, 1, 1);
  else if (unit == "century")
    result = CalendarDate::from_ymd(d.year / 100 * 100, 1, 1);
  else if (unit == "decade")
    result = CalendarDate::from_ymd(d.year / 10 * 10, 1, 1);
  else if (unit == "year")
    result = CalendarDate::from_ymd(d.year, 1, 1);
  else if (unit == "weekyear")
    result = CalendarDate::from_iso_week(date.iso_week().year, 1, 1);
  else if (unit == "quarter")
    result = CalendarDate::from_ymd(d.year, (d.month - 1) / 3 * 3 + 1, 1);
  else if (unit == "month")
    result = CalendarDate::from_ymd(d.year, d.month, 1);
  else if (unit == "week")
    result = date.add_days(1 - int64_t{date.iso_weekday()});
  else if (unit == "day")
    result = date;
  else
    return std::unexpected(refused(fmt::format("unsupported date truncation unit: {}", unit)));
  if (!result) return std::unexpected(out_of_range("invalid truncated date"));
  return *result;
}

QueryExpected<uint64_t> truncate_time_of_day(uint64_t nanos, std::string_view unit) {
  if (unit == "day") return 0;
  const auto index = time_unit_index(unit);
  if (!index) return std::unexpected(refused(fmt::format("unsupported time truncation unit: {}", unit)));
  const auto weight = static_cast<uint64_t>(kTimeFields[*index].weight);
  // 13:45 cut to the hour is 49,500 s less a remainder of 2,700 s, giving 46,800 s, or 13:00.
  return nanos - nanos % weight;
}

uint64_t fill_truncated_time(uint64_t nanos, const CypherMap& overrides, std::string_view unit) {
  // After "day" (and every date unit) the fields from "minute" on.
  const size_t first = unit == "day" ? 1 : time_unit_index(unit).value_or(kTimeFields.size()) + 1;
  // The sum is signed because overrides may be negative, and becomes empty on overflow, which ends
  // the loop. In that case, or when the sum leaves the day, all time overrides are dropped
  // together and not just the offending one.
  std::optional<int64_t> total = static_cast<int64_t>(nanos);
  for (size_t i = first; i < kTimeFields.size() && total; ++i) {
    // Single fields have no range check, only the total does: {minute: 90} on 13:00 gives 14:30.
    if (auto v = integer_entry(overrides, kTimeFields[i].name)) {
      auto part = core::util::checked_mul(*v, kTimeFields[i].weight);
      total = part ? core::util::checked_add(*total, *part) : std::nullopt;
    }
  }
  // A time past either end of the day would print as no parser reads it.
  if (!total || *total < 0 || *total >= static_cast<int64_t>(kNanosPerDay)) return nanos;
  return static_cast<uint64_t>(*total);
}

DateAndTime fill_truncated_datetime(CalendarDate date, uint64_t nanos, const CypherMap& overrides,
                                    std::string_view unit) {
  const auto date_index = date_unit_index(unit);
  if (!date_index) return {date, fill_truncated_time(nanos, overrides, unit)};
  // The day can only move forward within the week. From a Monday, dayOfWeek 3 adds two days, while
  // 1 changes nothing.
  if (unit == "week") {
    const auto weekday = integer_entry(overrides, "dayOfWeek");
    const int64_t current = date.iso_weekday();
    if (weekday && *weekday >= 1 && *weekday <= 7 && *weekday > current)
      date = date.add_days(*weekday - current).value_or(date);
  }
  for (size_t i = *date_index + 1; i < kDateUnitOrder.size(); ++i) {
    // Read again on each pass so that "day" applies to the month just set. From 2024-01-01,
    // {month: 2, day: 30} first gives 2024-02-01 and stays there, since February 30th does not
    // exist.
    const YearMonthDay d = date.ymd();
    if (kDateUnitOrder[i] == "month") {
      if (auto month = integer_entry(overrides, "month"); month && *month >= 1 && *month <= 12)
        date = CalendarDate::from_ymd(d.year, *month, d.day).value_or(date);
    } else if (kDateUnitOrder[i] == "day") {
      if (auto day = integer_entry(overrides, "day"); day && *day >= 1 && *day <= 31)
        date = CalendarDate::from_ymd(d.year, d.month, *day).value_or(date);
    }
  }
  // Passes "day" in place of the real unit, because a coarser one such as "month" has no place
  // among the time fields and would switch off all time overrides.
  return {date, fill_truncated_time(nanos, overrides, "day")};
}

QueryExpected<CypherValue> truncate_localtime(std::string_view unit, const CypherValue& value,
                                              const CypherMap* overrides) {
  const auto time = local_time_of(value);
  if (!time) return std::unexpected(mistyped("truncation requires a time-like temporal value"));
  uint64_t nanos = TRY(truncate_time_of_day(*time, unit));
  if (overrides) nanos = fill_truncated_time(nanos, *overrides, unit);
  return CypherValue(CypherLocalTime{nanos});
}

QueryExpected<CypherValue> truncate_time(std::string_view unit, const CypherValue& value,
                                         const CypherMap* overrides) {
  // A date is handled here as midnight, so only other kinds depend on local_time_of.
  std::optional<uint64_t> time =
      value.kind() == Kind::Date ? std::optional<uint64_t>(0) : local_time_of(value);
  if (!time) return std::unexpected(mistyped("truncation requires a time-like temporal value"));
  int32_t offset = offset_of(value).value_or(0);
  uint64_t nanos = TRY(truncate_time_of_day(*time, unit));
  if (overrides) nanos = fill_truncated_time(nanos, *overrides, unit);
  // Replaces the offset only after the time is final; when the zone gives no offset, the value's
  // own stays.
  if (const auto zone = timezone_override(overrides)) offset = zone_offset_now(*zone).value_or(offset);
  return CypherValue(CypherTime{nanos, offset});
}

QueryExpected<CypherValue> truncate_localdatetime(std::string_view unit, const CypherValue& value,
                                                  const CypherMap* overrides) {
  // Truncation works on the wall-clock parts, and a datetime's offset and zone name are then left
  // out of the result.
  const CypherDateTime parts = TRY(datetime_parts(value));
  const DateAndTime t = TRY(truncate_date_and_time(unit, parts, overrides));
  return CypherValue(CypherLocalDateTime{t.date, t.nanos});
}

QueryExpected<CypherValue> truncate_datetime(std::string_view unit, const CypherValue& value,
                                             const CypherMap* overrides) {
  CypherDateTime parts = TRY(datetime_parts(value));
  const DateAndTime t = TRY(truncate_date_and_time(unit, parts, overrides));
  // Starts with the value's own offset and zone, which remain if neither the override nor the zone
  // lookup below replaces them.
  CypherDateTime result(t.date, t.nanos, parts.offset_secs, std::move(parts.tz_name));
  // The offset of the zone at the truncated local time, not the one the
  // value had before: midnight of a day whose clocks change later that day
  // has the offset of before the change.
  std::optional<ZonedLocal> placed;
  // A name with a "]" would not read back from the value's text.
  if (const auto tz = timezone_override(overrides); tz && tz->find(']') == std::string_view::npos) {
    if (*tz == "Z" || *tz == "z" || tz->starts_with('+') || tz->starts_with('-')) {
      if (const auto offset = parse_offset(*tz)) {
        result.offset_secs = *offset;
        // Clearing the name also skips the zone lookup below, which would otherwise overwrite the
        // offset just set.
        result.tz_name = ZoneName();
      }
    } else if (auto in_zone = place_in_zone(*tz, t.date, t.nanos, std::nullopt)) {
      // The name is taken over only once the zone has placed the time, so an unknown name leaves
      // the value's own zone in force.
      result.tz_name = ZoneName(*tz);
      placed = *in_zone;
    }
  }
  // Reached with the original zone when there was no usable override; a value without a zone name
  // skips this and keeps its offset.
  if (!placed && result.tz_name) {
    // The value's own offset is kept where its zone still has it.
    if (auto in_zone = place_in_zone(*result.tz_name, t.date, t.nanos, result.offset_secs)) placed = *in_zone;
  }
  if (placed) {
    // Date and time are copied along with the offset, since a local time inside a gap is moved
    // forward and may differ from the truncated one.
    result.date = placed->date;
    result.nanos = placed->nanos;
    result.offset_secs = placed->offset;
  }
  return CypherValue(std::move(result));
}

}  // namespace cypher::temporal
