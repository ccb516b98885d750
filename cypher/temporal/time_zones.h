#pragma once

// Zone names to offsets: the two ways a named zone enters a temporal value.
// Names are those of the embedded time-zone database (zone_database.h),
// matched byte for byte and case-sensitively. A value keeps the offset chosen
// here; nothing re-resolves it later.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cypher/calendar_date.h"
#include "cypher/query_error.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// The whole seconds from the epoch to `nanos` after midnight of `date` on a
// clock read as UTC: a local wall-clock time as the zone tables key it, or a
// UTC time as an instant. `nanos` is below a day's.
[[nodiscard]] constexpr int64_t epoch_seconds(CalendarDate date, uint64_t nanos) {
  return date.days_since_epoch() * kSecondsPerDay + static_cast<int64_t>(nanos / kNanosPerSecond);
}

// The offset of zone `name` at the local wall-clock time `nanos` after
// midnight of `date`. Fails with "unknown timezone: {}", "invalid time for tz
// resolution" (nanos of a day or more), or "ambiguous or invalid datetime in
// timezone" when the local time falls into a gap or an overlap of the zone's
// clocks (no earlier or later choice is made) or its instant lies outside the
// supported dates.
[[nodiscard]] QueryExpected<int32_t> resolve_zone_offset(std::string_view name, CalendarDate date,
                                                         uint64_t nanos);

// A local date and time placed in a named zone, with the offset it has
// there; moved forward out of a gap.
struct ZonedLocal {
  CalendarDate date;
  uint64_t nanos = 0;
  int32_t offset = 0;
};

// The local wall-clock time `nanos` after midnight of `date` in zone `name`,
// for a value computed from another of the zone (a truncation): the zone's
// offset there; in an overlap `preferred` when it is one of the two, else the
// earlier instant's; in a gap where the clocks jump forward, the time moved
// forward by the gap's length under the offset after it. Fails with "unknown
// timezone: {}", "invalid time for tz resolution" (nanos of a day or more),
// or "ambiguous or invalid datetime in timezone" when the instant lies
// outside the supported dates.
[[nodiscard]] QueryExpected<ZonedLocal> place_in_zone(std::string_view name, CalendarDate date,
                                                      uint64_t nanos, std::optional<int32_t> preferred);

// An offset text ("+01:00", "Z"; parse_offset), or the offset of the named
// zone at this moment of the wall clock (not the statement clock): two calls
// in one query can straddle a change of the zone's clocks.
[[nodiscard]] QueryExpected<int32_t> zone_offset_now(std::string_view text);

// An offset text, or the offset of the named zone at the instant
// `utc_seconds` after the UNIX epoch.
[[nodiscard]] QueryExpected<int32_t> zone_offset_at(std::string_view text, int64_t utc_seconds);

}  // namespace cypher::temporal
