#pragma once

// Temporal truncation: a value cut down to the start of its millennium,
// century, decade, year, ISO week-year, quarter, month, ISO week or day, or
// of its hour, minute, second, millisecond or microsecond; then finer fields
// set from an optional override map.
//
// Units are lower case and compared exactly ("nanosecond" is none). Overrides
// never fail: entries of the wrong kind, values that form no date, an unknown
// zone or a malformed offset are ignored, and so are time overrides that
// would take the time of day outside one day.

#include <cstdint>
#include <string_view>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// Fails with "unsupported date truncation unit: {}" for a unit that is not a
// date unit, and with "invalid truncated date" when the start of the unit
// lies before the first supported day.
[[nodiscard]] QueryExpected<CalendarDate> truncate_date(CalendarDate date, std::string_view unit);

// "day" gives midnight; "hour" to "microsecond" round down. Any other unit
// fails with "unsupported time truncation unit: {}".
[[nodiscard]] QueryExpected<uint64_t> truncate_time_of_day(uint64_t nanos, std::string_view unit);

// The function entries. `overrides` is the override map or null. A value of
// a kind without the parts the result needs fails with "truncation requires a
// time-like temporal value" (time, localtime) or "truncation requires a
// datetime-like temporal value" (datetime, localdatetime).
[[nodiscard]] QueryExpected<CypherValue> truncate_localtime(std::string_view unit, const CypherValue& value,
                                                            const CypherMap* overrides);
// The offset is the value's (0 for a value without one); a "timezone" string
// override sets the offset the zone has now, not moving the time of day.
[[nodiscard]] QueryExpected<CypherValue> truncate_time(std::string_view unit, const CypherValue& value,
                                                       const CypherMap* overrides);
[[nodiscard]] QueryExpected<CypherValue> truncate_localdatetime(std::string_view unit,
                                                                const CypherValue& value,
                                                                const CypherMap* overrides);
// Keeps the value's zone: a value with a zone name gets the zone's offset at
// the truncated local time (place_in_zone: the value's own offset in an
// overlap, moved forward out of a gap), one without keeps its offset. A
// "timezone" override sets an offset text's offset without a zone name, or
// the named zone with its offset at the truncated local time, without
// moving the local date and time but out of a gap.
[[nodiscard]] QueryExpected<CypherValue> truncate_datetime(std::string_view unit, const CypherValue& value,
                                                           const CypherMap* overrides);

// The overrides of a truncated date and time: for "week" a later "dayOfWeek"
// of the same week, then below the unit "month" (1 to 12) and "day" (1 to
// 31) where they form a date, then the time fields from "minute" on.
struct DateAndTime {
  CalendarDate date;
  uint64_t nanos;
};
[[nodiscard]] DateAndTime fill_truncated_datetime(CalendarDate date, uint64_t nanos,
                                                  const CypherMap& overrides, std::string_view unit);
// Adds each Integer field finer than `unit` ("minute" on for "day") times its
// weight to `nanos`: {minute: 30} after "hour" gives half past.
[[nodiscard]] uint64_t fill_truncated_time(uint64_t nanos, const CypherMap& overrides, std::string_view unit);

}  // namespace cypher::temporal
