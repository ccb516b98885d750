#pragma once

// The temporal constructors of the query language ("date", "localtime",
// "time", "localdatetime", "datetime", "duration"), the epoch conversions
// and the clock functions, each taking its evaluated argument list as the
// function library received it. A constructor builds its value from nothing
// (the statement clock), from text (text_parse.h), from a map of named
// components, or from another temporal value.
//
// Map components are read by exact, case-sensitive key. A numeric component
// is an Integer, or a Float truncated toward zero (saturating, NaN as 0); an
// entry of any other kind counts as absent.
//
// Results are new values; failures are type errors (kind Type for a wrong
// argument count or kind, Argument for a refused value, Arithmetic for a
// result past the supported dates).

#include <cstdint>
#include <optional>
#include <string_view>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"
#include "cypher/temporal/temporal_args.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// 0 or 1 argument: nothing (now), Null (Null), a string, a map, or a
// temporal value of a kind that converts.
[[nodiscard]] QueryExpected<CypherValue> construct_date(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> construct_localtime(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> construct_time(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> construct_localdatetime(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> construct_datetime(TemporalArgs args);
// Exactly 1 argument.
[[nodiscard]] QueryExpected<CypherValue> construct_duration(TemporalArgs args);

// "datetime.fromepoch"(seconds, nanoseconds) and
// "datetime.fromepochmillis"(milliseconds): the UTC datetime of that many
// units since 1970-01-01T00:00Z, over the whole range of supported dates.
[[nodiscard]] QueryExpected<CypherValue> datetime_from_epoch(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> datetime_from_epoch_millis(TemporalArgs args);

// The ".statement", ".transaction" and ".realtime" clock functions of times,
// local datetimes and datetimes: Null when the first argument is Null, else
// the statement clock's instant in UTC (offset 0, no zone name); any further
// argument, a zone name included, is ignored.
[[nodiscard]] QueryExpected<CypherValue> current_time(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> current_localdatetime(TemporalArgs args);
[[nodiscard]] QueryExpected<CypherValue> current_datetime(TemporalArgs args);

// The map readers. Each looks its keys up in a fixed order and takes the
// first entry of a kind that serves.

// Under "date", "datetime", "localdatetime": the (local) date of a Date,
// LocalDateTime or DateTime.
[[nodiscard]] std::optional<CalendarDate> map_base_date(const CypherMap& m);
// Under "time", "localtime", "datetime", "localdatetime": the (local) time of
// day of a LocalTime, Time, LocalDateTime or DateTime.
[[nodiscard]] std::optional<uint64_t> map_base_time(const CypherMap& m);
// Under "time", "datetime": the offset of a Time or DateTime.
[[nodiscard]] std::optional<int32_t> map_base_offset(const CypherMap& m);
// Under "time", "datetime", "date", "localdatetime": the zone name of a
// DateTime that has one. The view lives as long as the map is unchanged.
[[nodiscard]] std::optional<std::string_view> map_base_zone(const CypherMap& m);
// The entry under "timezone", of any kind, or null.
[[nodiscard]] const CypherValue* map_timezone_entry(const CypherMap& m);

// The time of day from "hour", "minute", "second", "millisecond",
// "microsecond" and "nanosecond" over `base` (its fraction dropped when any
// of the last three keys is present). Components are not bounded one by one
// (minute 75 is an hour and a quarter), but a total outside one day, which
// would print as a time that no parser reads back, is refused with "time of
// day out of range".
[[nodiscard]] QueryExpected<uint64_t> map_time_nanos(const CypherMap& m, std::optional<uint64_t> base);

// The offset and zone name of a datetime map: from a "timezone" string (an
// offset text, or a zone name that must exist), else from the base values.
struct OffsetAndZone {
  int32_t offset = 0;
  ZoneName zone;
};
[[nodiscard]] QueryExpected<OffsetAndZone> map_zone(const CypherMap& m);

}  // namespace cypher::temporal
