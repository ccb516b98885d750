#pragma once

// Zone names to offsets: the two ways a named zone enters a temporal value.
// Names are those of the embedded time-zone database (zone_database.h),
// matched byte for byte and case-sensitively. A value keeps the offset chosen
// here; nothing re-resolves it later.

#include <cstdint>
#include <string_view>

#include "cypher/calendar_date.h"
#include "cypher/query_error.h"

namespace cypher::temporal {

// The offset of zone `name` at the local wall-clock time `nanos` after
// midnight of `date`. Fails with "unknown timezone: {}", "invalid time for tz
// resolution" (nanos of a day or more), or "ambiguous or invalid datetime in
// timezone" when the local time falls into a gap or an overlap of the zone's
// clocks (no earlier or later choice is made) or its instant lies outside the
// supported dates.
[[nodiscard]] QueryExpected<int32_t> resolve_zone_offset(std::string_view name, CalendarDate date,
                                                         uint64_t nanos);

// An offset text ("+01:00", "Z"; parse_offset), or the offset of the named
// zone at this moment of the wall clock (not the statement clock): two calls
// in one query can straddle a change of the zone's clocks.
[[nodiscard]] QueryExpected<int32_t> zone_offset_now(std::string_view text);

// An offset text, or the offset of the named zone at the instant
// `utc_seconds` after the UNIX epoch.
[[nodiscard]] QueryExpected<int32_t> zone_offset_at(std::string_view text, int64_t utc_seconds);

}  // namespace cypher::temporal
