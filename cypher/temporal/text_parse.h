#pragma once

// Temporal values from text: the inverse of text_form.h, accepting besides
// every canonical text the compact, ordinal, ISO-week and signed-year dates,
// times of day with or without separators, offsets in several spellings, zone
// names in square brackets and durations in the designator and the
// alternative form. Texts written by text_form.h read back to equal values
// (but times of day of 24 hours or more, and durations whose time part is
// past about 2^53 nanoseconds, which come back rounded).
//
// Every failure is a QueryError of family Type whose text names the field
// that is wrong ("invalid month", "hours must be 0-23"); no text, however
// malformed or long, makes a parser fail in any other way. Positions are
// bytes; every meaningful character is ASCII.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cypher/calendar_date.h"
#include "cypher/query_error.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// Trimmed; "2024-03-05", "20240305", "2024-065", "2024065", "2024-03",
// "202403", "2024", "2024-W10-2", "2024W102", "+12345-01-01", "-0044-03-15".
[[nodiscard]] QueryExpected<CalendarDate> parse_date(std::string_view text);

// Four bytes: four digits, or "+" or "-" and three digits.
[[nodiscard]] std::optional<int32_t> parse_year4(std::string_view text);

// Not trimmed: "10", "1030", "10:30", "10:30:05", "103005.5", "10:30:"...
// Nanoseconds since midnight.
[[nodiscard]] QueryExpected<uint64_t> parse_time_of_day(std::string_view text);

// The digits after a seconds point as nanoseconds: padded or cut to nine
// digits (digits past the ninth are dropped, not rounded).
[[nodiscard]] QueryExpected<uint64_t> parse_fraction(std::string_view text);

// A time text split before its offset: a final "Z" or "z", or the last "+" or
// "-" (not the first byte) followed only by digits and ":". The offset part
// is empty when there is none. Both parts are views into `text`.
struct OffsetSplit {
  std::string_view time;
  std::string_view offset;
};
[[nodiscard]] OffsetSplit split_offset(std::string_view text);

// "" "Z" "z" (0), "+05", "+0530", "+05:30", "-00:00:01": seconds east of UTC.
// The fields have no range limits (+25:00 is 90,000); a total past 32 bits is
// refused.
[[nodiscard]] QueryExpected<int32_t> parse_offset(std::string_view text);

[[nodiscard]] QueryExpected<CypherLocalTime> parse_local_time(std::string_view text);
[[nodiscard]] QueryExpected<CypherTime> parse_time(std::string_view text);
// A date alone is midnight of it.
[[nodiscard]] QueryExpected<CypherLocalDateTime> parse_local_datetime(std::string_view text);
// Date "T" time, then an optional offset and an optional zone name in square
// brackets; without an offset the zone's offset at that local time is used
// (time_zones.h), with one it is kept as written.
[[nodiscard]] QueryExpected<CypherDateTime> parse_datetime(std::string_view text);
// "P1Y2M3DT4H5M6.5S" (numbers may be fractional, negative, repeated or in any
// order) or "P0001-02-03T04:05:06".
[[nodiscard]] QueryExpected<CypherDuration> parse_duration(std::string_view text);

}  // namespace cypher::temporal
