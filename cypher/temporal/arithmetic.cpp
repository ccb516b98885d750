#include "cypher/temporal/arithmetic.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/temporal/temporal_error.h"
#include "cypher/temporal/time_zones.h"

namespace cypher::temporal {

namespace {

using Kind = CypherValue::Kind;
using core::util::wrapping_add;
using core::util::wrapping_sub;

constexpr auto kDay = static_cast<int64_t>(kNanosPerDay);
constexpr auto kSecond = static_cast<int64_t>(kNanosPerSecond);
constexpr int64_t kMonthLimit = int64_t{1} << 31;

// A time of day moved by `delta`, around the clock.
uint64_t wrap_time_of_day(uint64_t nanos, int64_t delta) {
  const auto in_day = static_cast<int64_t>(nanos % kNanosPerDay);
  return static_cast<uint64_t>(*core::util::floor_mod(in_day + *core::util::floor_mod(delta, kDay), kDay));
}

QueryExpected<CypherLocalDateTime> add_to_local(CalendarDate date, uint64_t nanos, const CypherDuration& d) {
  const CalendarDate moved = TRY(add_days(TRY(add_months(date, d.months)), d.days));
  return shift_local(moved, nanos, d.nanos);
}

// A value of a named zone plus `d`: months and days move the wall clock (a
// day later is the same time of day, under the offset the zone has then),
// the time part moves the instant (an hour later is an hour of elapsed
// time). Where the zone cannot place the result (outside its supported
// dates) the offset is kept, as for a value without a zone.
QueryExpected<ZonedLocal> add_in_zone(const CypherDateTime& v, const CypherDuration& d) {
  const std::string_view zone = *v.tz_name;
  ZonedLocal at{TRY(add_days(TRY(add_months(v.date, d.months)), d.days)), v.nanos, v.offset_secs};
  if (d.months != 0 || d.days != 0) {
    if (auto placed = place_in_zone(zone, at.date, at.nanos, at.offset)) at = *placed;
  }
  if (d.nanos == 0) return at;
  const CypherLocalDateTime utc = TRY(shift_local(at.date, at.nanos, -int64_t{at.offset} * kSecond));
  const CypherLocalDateTime later = TRY(shift_local(utc.date, utc.nanos, d.nanos));
  if (auto offset = zone_offset_at(zone, epoch_seconds(later.date, later.nanos))) at.offset = *offset;
  const CypherLocalDateTime local = TRY(shift_local(later.date, later.nanos, int64_t{at.offset} * kSecond));
  return ZonedLocal{local.date, local.nanos, at.offset};
}

QueryExpected<void> two_arguments(std::string_view function, TemporalArgs args) {
  if (args.size() != 2) return std::unexpected(mistyped(fmt::format("{}() expects 2 arguments", function)));
  return {};
}

bool any_null(TemporalArgs args) { return args[0].is_null() || args[1].is_null(); }

// A local time of day as signed nanoseconds, with the value's offset taken
// off when `apply` (the instant's time of day, possibly outside one day).
// Every value built here has a time of day below one day; a payload past
// it gives a meaningless but defined result.
int64_t utc_nanos(const BetweenParts& p, const CypherValue& v, bool apply) {
  const auto n = static_cast<int64_t>(p.nanos);
  return apply ? wrapping_sub(n, int64_t{*offset_of(v)} * kSecond) : n;
}

bool both_datetimes(TemporalArgs args) {
  return args[0].kind() == Kind::DateTime && args[1].kind() == Kind::DateTime;
}

bool both_with_offset(TemporalArgs args) { return has_offset(args[0]) && has_offset(args[1]); }

// The parts of both sides of inMonths and inDays, their times of day with
// the offsets taken off when both are DateTimes.
struct Sides {
  BetweenParts a, b;
  int64_t na, nb;
};

QueryExpected<Sides> sides_of(TemporalArgs args) {
  const BetweenParts a = TRY(between_parts(args[0]));
  const BetweenParts b = TRY(between_parts(args[1]));
  const bool apply = both_datetimes(args);
  return Sides{a, b, utc_nanos(a, args[0], apply), utc_nanos(b, args[1], apply)};
}

// The whole months from `from` to `to` by their year and month fields, and
// `from` moved by them.
struct MonthStep {
  int64_t months;
  CalendarDate moved;
};

QueryExpected<MonthStep> month_step(CalendarDate from, CalendarDate to) {
  const int64_t months = (int64_t{to.year()} - from.year()) * 12 + (int64_t{to.month()} - from.month());
  return MonthStep{months, TRY(add_months(from, months))};
}

}  // namespace

QueryExpected<CalendarDate> add_months(CalendarDate date, int64_t months) {
  if (months == 0) return date;
  const char* message = months > 0 ? "date overflow adding months" : "date overflow subtracting months";
  if (months >= kMonthLimit || months <= -kMonthLimit) return std::unexpected(out_of_range(message));
  auto moved = date.add_months(months);
  if (!moved) return std::unexpected(out_of_range(message));
  return *moved;
}

QueryExpected<CalendarDate> add_days(CalendarDate date, int64_t days) {
  auto moved = date.add_days(days);
  if (!moved) return std::unexpected(out_of_range("date overflow adding days"));
  return *moved;
}

QueryExpected<CypherLocalDateTime> shift_local(CalendarDate date, uint64_t nanos, int64_t delta) {
  // Split before adding so that no sum can overflow.
  const int64_t in_day = *core::util::floor_mod(delta, kDay) + static_cast<int64_t>(nanos % kNanosPerDay);
  const int64_t days =
      *core::util::floor_div(delta, kDay) + static_cast<int64_t>(nanos / kNanosPerDay) + in_day / kDay;
  return CypherLocalDateTime{TRY(add_days(date, days)), static_cast<uint64_t>(in_day % kDay)};
}

QueryExpected<CypherValue> add_duration(const CypherValue& value, const CypherDuration& d) {
  switch (value.kind()) {
    case Kind::Date: {
      const CalendarDate moved = TRY(add_months(value.as_date().date, d.months));
      auto days = core::util::checked_add(d.days, d.nanos / kDay);
      if (!days) return std::unexpected(out_of_range("date overflow adding days"));
      return CypherValue(CypherDate{TRY(add_days(moved, *days))});
    }
    case Kind::LocalTime:
      return CypherValue(CypherLocalTime{wrap_time_of_day(value.as_local_time().nanos, d.nanos)});
    case Kind::Time: {
      const CypherTime t = value.as_time();
      return CypherValue(CypherTime{wrap_time_of_day(t.nanos, d.nanos), t.offset_secs});
    }
    case Kind::LocalDateTime: {
      const CypherLocalDateTime v = value.as_local_datetime();
      return CypherValue(TRY(add_to_local(v.date, v.nanos, d)));
    }
    case Kind::DateTime: {
      const CypherDateTime& v = value.as_datetime();
      if (!v.tz_name) {
        const CypherLocalDateTime moved = TRY(add_to_local(v.date, v.nanos, d));
        return CypherValue(CypherDateTime(moved.date, moved.nanos, v.offset_secs, v.tz_name));
      }
      const ZonedLocal moved = TRY(add_in_zone(v, d));
      return CypherValue(CypherDateTime(moved.date, moved.nanos, moved.offset, v.tz_name));
    }
    case Kind::Duration: {
      const CypherDuration a = value.as_duration();
      return CypherValue(CypherDuration{wrapping_add(a.months, d.months), wrapping_add(a.days, d.days),
                                        wrapping_add(a.nanos, d.nanos)});
    }
    default:
      return std::unexpected(mistyped(fmt::format("cannot add duration to {}", value.type_name())));
  }
}

QueryExpected<BetweenParts> between_parts(const CypherValue& value) {
  const auto date = local_date_of(value);
  const auto time = local_time_of(value);
  if (!date && !time)
    return std::unexpected(
        mistyped(fmt::format("cannot compute duration between {} values", value.type_name())));
  return BetweenParts{date.value_or(CalendarDate()), time.value_or(0)};
}

QueryExpected<CypherValue> duration_between(TemporalArgs args) {
  TRY(two_arguments("duration.between", args));
  if (any_null(args)) return CypherValue();
  const BetweenParts a = TRY(between_parts(args[0]));
  const BetweenParts b = TRY(between_parts(args[1]));
  if (is_time_only(args[0]) || is_time_only(args[1])) {
    const bool apply = both_with_offset(args);
    return CypherValue(
        CypherDuration{0, 0, wrapping_sub(utc_nanos(b, args[1], apply), utc_nanos(a, args[0], apply))});
  }
  MonthStep step = TRY(month_step(a.date, b.date));
  if ((step.months > 0 && step.moved > b.date) || (step.months < 0 && step.moved < b.date)) {
    step.months += step.months > 0 ? -1 : 1;
    step.moved = TRY(add_months(a.date, step.months));
  }
  const int64_t span = CalendarDate::days_between(step.moved, b.date);
  int64_t days = span;
  const bool apply = both_datetimes(args);
  int64_t nanos = wrapping_sub(utc_nanos(b, args[1], apply), utc_nanos(a, args[0], apply));
  if (span >= 1 && nanos < 0) {
    days -= 1;
    nanos = wrapping_add(nanos, kDay);
  } else if (span <= -1 && nanos > 0) {
    days += 1;
    nanos = wrapping_sub(nanos, kDay);
  }
  return CypherValue(CypherDuration{step.months, days, nanos});
}

QueryExpected<CypherValue> duration_in_months(TemporalArgs args) {
  TRY(two_arguments("duration.inMonths", args));
  if (any_null(args)) return CypherValue();
  if (is_time_only(args[0]) || is_time_only(args[1])) return CypherValue(CypherDuration{});
  const auto [a, b, na, nb] = TRY(sides_of(args));
  MonthStep step = TRY(month_step(a.date, b.date));
  if (step.months >= 1 && step.moved > b.date)
    step.months -= 1;
  else if (step.months < 0 && step.moved < b.date)
    step.months += 1;
  else if (step.moved == b.date) {
    // The same day of the month: the times of day decide whether the last
    // month is complete.
    if (step.months >= 1 && na > nb) step.months -= 1;
    if (step.months < 0 && na < nb) step.months += 1;
  }
  return CypherValue(CypherDuration{step.months, 0, 0});
}

QueryExpected<CypherValue> duration_in_days(TemporalArgs args) {
  TRY(two_arguments("duration.inDays", args));
  if (any_null(args)) return CypherValue();
  if (is_time_only(args[0]) || is_time_only(args[1])) return CypherValue(CypherDuration{});
  const auto [a, b, na, nb] = TRY(sides_of(args));
  int64_t days = CalendarDate::days_between(a.date, b.date);
  if (days >= 1 && na > nb)
    days -= 1;
  else if (days < 0 && na < nb)
    days += 1;
  return CypherValue(CypherDuration{0, days, 0});
}

QueryExpected<CypherValue> duration_in_seconds(TemporalArgs args) {
  TRY(two_arguments("duration.inSeconds", args));
  if (any_null(args)) return CypherValue();
  std::optional<std::string_view> zone;
  for (const CypherValue& v : args)
    if (!zone && v.kind() == Kind::DateTime && v.as_datetime().tz_name) zone = *v.as_datetime().tz_name;

  const BetweenParts a = TRY(between_parts(args[0]));
  const BetweenParts b = TRY(between_parts(args[1]));
  const bool time_only = is_time_only(args[0]) || is_time_only(args[1]);
  // Dates span at most about 191 million days: the day count times a day
  // fits 64 bits only for spans within about 292 years, so every step is
  // checked.
  const int64_t days = time_only ? 0 : CalendarDate::days_between(a.date, b.date);
  int64_t oa = 0;
  int64_t ob = 0;
  if (!zone) {
    if (both_with_offset(args)) {
      oa = *offset_of(args[0]);
      ob = *offset_of(args[1]);
    }
  } else {
    // A side without an offset is read in the zone, a time alone on the
    // other side's date; what does not resolve counts as UTC.
    auto side_offset = [&](const CypherValue& v, const BetweenParts& own,
                           const BetweenParts& other) -> int64_t {
      if (auto own_offset = offset_of(v)) return *own_offset;
      const CalendarDate date = v.kind() == Kind::LocalTime ? other.date : own.date;
      return resolve_zone_offset(*zone, date, own.nanos).value_or(0);
    };
    oa = side_offset(args[0], a, b);
    ob = side_offset(args[1], b, a);
  }
  using core::util::checked_add;
  using core::util::checked_mul;
  std::optional<int64_t> nanos = checked_mul(days, kDay);
  const int64_t rest = wrapping_add(
      wrapping_sub(static_cast<int64_t>(b.nanos), static_cast<int64_t>(a.nanos)), (oa - ob) * kSecond);
  if (nanos) nanos = checked_add(*nanos, rest);
  if (!nanos) return std::unexpected(out_of_range("duration out of range"));
  return CypherValue(CypherDuration{0, 0, *nanos});
}

}  // namespace cypher::temporal
