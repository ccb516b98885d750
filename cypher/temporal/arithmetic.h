#pragma once

// Temporal arithmetic: durations added to temporal values and the durations
// between two values ("duration.between", "duration.inmonths",
// "duration.indays", "duration.inseconds"). Durations scaled by numbers are
// in duration_scaling.h.
//
// Arithmetic works on the wall clock: adding to a DateTime moves its local
// date and time and keeps its offset and zone name (the offset is not
// resolved again). Every result stays within the supported dates or fails:
// "date overflow adding months", "date overflow subtracting months", "date
// overflow adding days" (kind Arithmetic). Sums of two durations wrap as
// integer arithmetic does; nothing else does.

#include <cstdint>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"
#include "cypher/temporal/temporal_args.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// `date` moved by `months` calendar months, the day clamped to the last of
// the target month (January 31st plus a month is February 28th or 29th).
[[nodiscard]] QueryExpected<CalendarDate> add_months(CalendarDate date, int64_t months);

// `date` moved by `days`; fails with "date overflow adding days".
[[nodiscard]] QueryExpected<CalendarDate> add_days(CalendarDate date, int64_t days);

// The local date and time `nanos` after midnight of `date`, moved by `delta`
// nanoseconds: whole days carry into the date. Fails with "date overflow
// adding days".
[[nodiscard]] QueryExpected<CypherLocalDateTime> shift_local(CalendarDate date, uint64_t nanos,
                                                             int64_t delta);

// `value` plus `d`: months first, then days, then the time of day. A Date
// drops the part of d's nanoseconds below a day; times of day wrap around
// midnight and ignore months and days; durations add component-wise
// (wrapping). A DateTime of a named zone takes the zone's offset at the
// result: months and days move its wall clock (place_in_zone, keeping its own
// offset in an overlap), the time part its instant. Any other kind fails
// with "cannot add duration to {}".
[[nodiscard]] QueryExpected<CypherValue> add_duration(const CypherValue& value, const CypherDuration& d);

// The local date and time of day that the between operations compare: a
// time without a date counts as on 1970-01-01; a DateTime's offset is not
// applied. Fails with "cannot compute duration between {} values" for a
// non-temporal value or a Duration.
struct BetweenParts {
  CalendarDate date;
  uint64_t nanos;
};
[[nodiscard]] QueryExpected<BetweenParts> between_parts(const CypherValue& value);

// Each takes exactly two arguments a and b (else "duration.between() expects
// 2 arguments" and the like) and gives Null when either is Null.
// between: whole months, then days, then nanoseconds from a to b (a time
// without a date on either side gives only nanoseconds).
[[nodiscard]] QueryExpected<CypherValue> duration_between(TemporalArgs args);
// inMonths, inDays: whole months or whole days from a to b, counting a
// partial one only when complete; zero when either side is a time only.
[[nodiscard]] QueryExpected<CypherValue> duration_in_months(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> duration_in_days(TemporalArgs args);
// inSeconds: the elapsed nanoseconds, the local sides read in the zone of a
// zoned DateTime argument when there is one. Spans whose nanoseconds pass 64
// bits (about 292 years) fail with "duration out of range".
[[nodiscard]] QueryExpected<CypherValue> duration_in_seconds(TemporalArgs args);

}  // namespace cypher::temporal
