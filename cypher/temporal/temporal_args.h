#pragma once

// The argument list of a temporal function as the function library hands it
// over (the evaluated arguments in call order, read only), and the parts of
// temporal values that the operations read from their arguments.

#include <cstdint>
#include <optional>
#include <span>

#include "cypher/cypher_value.h"

namespace cypher::temporal {

using TemporalArgs = std::span<const CypherValue>;

// The local date of a Date, LocalDateTime or DateTime.
[[nodiscard]] std::optional<CalendarDate> local_date_of(const CypherValue& v);
// The local time of day of a LocalTime, Time, LocalDateTime or DateTime.
[[nodiscard]] std::optional<uint64_t> local_time_of(const CypherValue& v);
// The offset of a Time or DateTime.
[[nodiscard]] std::optional<int32_t> offset_of(const CypherValue& v);

// A number read as a whole count: an Integer as it is, a Float truncated
// toward zero (saturating, NaN as 0); empty for null and other kinds.
[[nodiscard]] std::optional<int64_t> integral_number(const CypherValue* v);

// Whether a value is a time of day without a date (LocalTime or Time).
[[nodiscard]] inline bool is_time_only(const CypherValue& v) {
  return v.kind() == CypherValue::Kind::LocalTime || v.kind() == CypherValue::Kind::Time;
}

// Whether a value carries an offset (Time or DateTime).
[[nodiscard]] inline bool has_offset(const CypherValue& v) {
  return v.kind() == CypherValue::Kind::Time || v.kind() == CypherValue::Kind::DateTime;
}

}  // namespace cypher::temporal
