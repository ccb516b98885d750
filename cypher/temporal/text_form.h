#pragma once

// The canonical texts of temporal values: what toString gives and what a
// temporal property is stored as. Every text written here reads back through
// the temporal parsers to an equal value, except a time of day of 24 hours or
// more (only the map constructors can make one) and durations whose time part
// exceeds about 2^53 nanoseconds (the parser reads designators as doubles).
//
// The writers append to `out` and cannot fail on any value.

#include <cstdint>
#include <string>

#include "cypher/calendar_date.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// "09:05", "09:05:07", "09:05:07.25": seconds only when not zero, the
// fraction without trailing zeros.
void fmt_time_of_day(uint64_t nanos, std::string& out);

// "Z" for 0, else "+01:00", "-05:30", "+01:01:01" (seconds only when not 0).
[[nodiscard]] std::string fmt_offset(int32_t offset_secs);
void append_offset(int32_t offset_secs, std::string& out);

// "2024-03-05T09:05".
void fmt_local_datetime(uint64_t nanos, CalendarDate date, std::string& out);

// "2024-03-05T09:05+01:00[Europe/Paris]", "2024-03-05T09:05:30Z".
void fmt_datetime(const CypherDateTime& value, std::string& out);

// "P1Y2M3DT4H5M6.5S", "PT0S", "P-1Y-2M", "PT-1H-30M": each time component of
// a negative time part carries its own sign; hours are not folded into days.
void fmt_duration(const CypherDuration& value, std::string& out);

// The text of a value of each kind.
void append_text(const CypherDate& value, std::string& out);
void append_text(const CypherLocalTime& value, std::string& out);
void append_text(const CypherTime& value, std::string& out);
void append_text(const CypherLocalDateTime& value, std::string& out);
void append_text(const CypherDateTime& value, std::string& out);
void append_text(const CypherDuration& value, std::string& out);

template <typename Payload>
[[nodiscard]] std::string text_of(const Payload& value) {
  std::string out;
  append_text(value, out);
  return out;
}

}  // namespace cypher::temporal
