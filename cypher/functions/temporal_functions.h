#pragma once

// The temporal entry points of the function library: constructors, the
// clock functions, durations between values, epoch conversions and
// truncation. Most hand their argument list unchanged to the temporal
// operations (cypher/temporal/), whose errors pass through as they are; the
// clock functions of dates and local times and the common entry of the
// truncations are answered here.
//
// The clock functions read the statement clock: within one query every call
// sees the same instant, on every thread that works for it.

#include <cstdint>
#include <span>
#include <string_view>

#include "cypher/calendar_date.h"
#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

enum class TemporalFunction : uint8_t {
  Date,
  Time,
  LocalTime,
  DateTime,
  LocalDateTime,
  Duration,
  DurationBetween,
  DurationInMonths,
  DurationInDays,
  DurationInSeconds,
  DateTimeFromEpoch,
  DateTimeFromEpochMillis,
  DateTruncate,
  TimeTruncate,
  LocalTimeTruncate,
  DateTimeTruncate,
  LocalDateTimeTruncate,
  // The ".statement", ".transaction" and ".realtime" names of each kind,
  // which are one function.
  DateClock,
  TimeClock,
  LocalTimeClock,
  DateTimeClock,
  LocalDateTimeClock,
  // timestamp(): the statement clock in whole milliseconds since the epoch.
  Timestamp,
};

// Runs `function` over the evaluated arguments, unchecked: each function
// checks its own argument count and kinds.
[[nodiscard]] QueryExpected<CypherValue> call_temporal(TemporalFunction function,
                                                       std::span<const CypherValue> args);

// The common entry of "date.truncate", "time.truncate", "localtime.truncate",
// "datetime.truncate" and "localdatetime.truncate" (`name`, lower case):
// unit (a string, lower-cased with the full Unicode mapping), the value, and
// an optional override map (a third argument of another kind is ignored).
// Fails with "truncate() expects 2 or 3 arguments", "first argument to
// truncate() must be a string unit", "truncate() requires a temporal value",
// or the error of the truncation.
[[nodiscard]] QueryExpected<CypherValue> call_truncate(std::string_view name,
                                                       std::span<const CypherValue> args);

// The overrides of "date.truncate" applied to `date`, already truncated to
// `unit`: for "week" a later "dayOfWeek" (Integer 1 to 7) of the same week;
// for any other unit "year", "month" and "day" (Integer, or Float truncated
// toward zero) replace those fields, failing with "invalid date after fill"
// when they form no date.
[[nodiscard]] QueryExpected<CypherValue> fill_truncated_date(CalendarDate date, std::string_view unit,
                                                             const CypherMap& overrides);

}  // namespace cypher::functions
