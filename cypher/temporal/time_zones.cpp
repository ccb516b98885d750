/*
 * Finds the UTC offset for a zone name combined with a local time or an instant. For local times,
 * resolve_zone_offset insists on exactly one match, while place_in_zone settles gaps and overlaps
 * itself. For instants, zone_offset_at also accepts offset texts, and zone_offset_now feeds it the
 * wall clock.
 */
#include "cypher/temporal/time_zones.h"

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/temporal/temporal_error.h"
#include "cypher/temporal/text_parse.h"
#include "cypher/temporal/zone_database.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

namespace {

// Turns a null from find_zone into an error, so callers can use the pointer unchecked.
QueryExpected<const TimeZone*> lookup(std::string_view name) {
  const TimeZone* zone = find_zone(name);
  if (!zone) return std::unexpected(refused(fmt::format("unknown timezone: {}", name)));
  return zone;
}

}  // namespace

QueryExpected<int32_t> resolve_zone_offset(std::string_view name, CalendarDate date, uint64_t nanos) {
  const TimeZone* zone = TRY(lookup(name));
  if (nanos >= kNanosPerDay) return std::unexpected(refused("invalid time for tz resolution"));
  const int64_t local = epoch_seconds(date, nanos);
  const TimeZone::LocalOffsets found = zone->offsets_at_local(local);
  // Floor division matters before 1970: local 1800 at offset 3600 is instant -1800, which is day
  // -1, not day 0.
  const auto instant_day = *core::util::floor_div(local - found.offset, kSecondsPerDay);
  // A supported local date can still have its instant on an unsupported day, so the instant's day
  // is tested too.
  if (found.count != 1 || !CalendarDate::from_days_since_epoch(instant_day))
    return std::unexpected(refused("ambiguous or invalid datetime in timezone"));
  return found.offset;
}

QueryExpected<ZonedLocal> place_in_zone(std::string_view name, CalendarDate date, uint64_t nanos,
                                        std::optional<int32_t> preferred) {
  const TimeZone* zone = TRY(lookup(name));
  if (nanos >= kNanosPerDay) return std::unexpected(refused("invalid time for tz resolution"));
  const int64_t local = epoch_seconds(date, nanos);
  const TimeZone::LocalOffsets found = zone->offsets_at_local(local);
  int32_t offset = found.offset;
  int64_t shift = 0;
  if (found.count == 0) {
    // The instant the clock before the gap would show, read on the clock
    // after it. A day back lies before the gap: zones change far less often.
    const int32_t before = zone->offset_at(local - kSecondsPerDay);
    offset = zone->offset_at(local - before);
    // Clocks going from 02:00 at +1h to 03:00 at +2h: local 02:30 is 01:30 UTC, the shift is 3600,
    // and the result is 03:30.
    shift = int64_t{offset} - before;
    if (shift <= 0) return std::unexpected(refused("ambiguous or invalid datetime in timezone"));
  } else if (found.count > 1 && preferred && zone->offset_at(local - *preferred) == *preferred) {
    // The preference was tested against the zone at the instant it implies; otherwise the first
    // offset found stands.
    offset = *preferred;
  }
  const int64_t moved = local + shift;
  const auto instant_day = *core::util::floor_div(moved - offset, kSecondsPerDay);
  // The day is worked out again because the shift can carry the time past midnight.
  const auto day = CalendarDate::from_days_since_epoch(*core::util::floor_div(moved, kSecondsPerDay));
  if (!day || !CalendarDate::from_days_since_epoch(instant_day))
    return std::unexpected(refused("ambiguous or invalid datetime in timezone"));
  const auto second_of_day = static_cast<uint64_t>(moved - day->days_since_epoch() * kSecondsPerDay);
  // epoch_seconds dropped the fraction of a second, so it is added back from nanos.
  return ZonedLocal{*day, second_of_day * kNanosPerSecond + nanos % kNanosPerSecond, offset};
}

QueryExpected<int32_t> zone_offset_now(std::string_view text) {
  return zone_offset_at(text, core::platform::clock::wall_now().seconds);
}

QueryExpected<int32_t> zone_offset_at(std::string_view text, int64_t utc_seconds) {
  // A text with a leading sign is never tried as a zone name. An empty text goes to the lookup,
  // although parse_offset would read it as 0.
  if (text.starts_with('+') || text.starts_with('-') || text == "Z" || text == "z") return parse_offset(text);
  const TimeZone* zone = TRY(lookup(text));
  return zone->offset_at(utc_seconds);
}

}  // namespace cypher::temporal
