#pragma once

// The named components of temporal values, as property access reads them
// (date.year, time.offset, duration.minutesOfHour). Keys are matched byte for
// byte, case-sensitively; a key a value does not have gives no answer. None
// of these can fail or overflow on any payload.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cypher/calendar_date.h"
#include "cypher/cypher_value.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// "year", "quarter", "month", "week", "weekYear", "day", "ordinalDay",
// "dayOfWeek" (and "weekDay"), "dayOfQuarter": Integers.
[[nodiscard]] std::optional<CypherValue> date_component(CalendarDate date, std::string_view key);

// "hour", "minute", "second", "millisecond", "microsecond", "nanosecond" of
// a time of day: Integers. The sub-second keys include the finer units
// (microsecond of 10:30:15.123456 is 123456).
[[nodiscard]] std::optional<CypherValue> time_component(uint64_t nanos, std::string_view key);

// The time keys plus "offset" and "timezone" (the offset text: "Z",
// "+01:00"), "offsetMinutes" and "offsetSeconds".
[[nodiscard]] std::optional<CypherValue> time_offset_component(uint64_t nanos, int32_t offset_secs,
                                                               std::string_view key);

// The components of each temporal kind, as property access answers them:
// a local datetime adds "epochSeconds" and "epochMillis" (its wall-clock
// time read as UTC); a datetime answers the date keys, then the offset and
// epoch keys of its instant ("timezone" is its zone name when it has one),
// then the time keys. Durations answer the totals ("hours" to
// "microseconds", rounded toward negative infinity; "years", "quarters",
// "weeks" truncated) and the "…Of…" keys (non-negative remainders of the
// truncated totals).
[[nodiscard]] std::optional<CypherValue> component(const CypherLocalDateTime& value, std::string_view key);
[[nodiscard]] std::optional<CypherValue> component(const CypherDateTime& value, std::string_view key);
[[nodiscard]] std::optional<CypherValue> component(const CypherDuration& value, std::string_view key);

}  // namespace cypher::temporal
