/*
 * Takes the date, time of day, offset or whole count out of a value by its kind, and answers empty
 * for a kind without that part, so a caller can test and fetch in one call.
 */
#include "cypher/temporal/temporal_args.h"

#include "core/util/checked.h"

namespace cypher::temporal {

using Kind = CypherValue::Kind;

std::optional<CalendarDate> local_date_of(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::Date:
      return v.as_date().date;
    case Kind::LocalDateTime:
      return v.as_local_datetime().date;
    case Kind::DateTime:
      // The stored date is already local: 2024-05-06T23:00-05:00 gives 2024-05-06, although its
      // instant falls on the 7th in UTC.
      return v.as_datetime().date;
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> local_time_of(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::LocalTime:
      return v.as_local_time().nanos;
    case Kind::Time:
      return v.as_time().nanos;
    case Kind::LocalDateTime:
      return v.as_local_datetime().nanos;
    case Kind::DateTime:
      return v.as_datetime().nanos;
    default:
      return std::nullopt;
  }
}

std::optional<int32_t> offset_of(const CypherValue& v) {
  if (v.kind() == Kind::Time) return v.as_time().offset_secs;
  if (v.kind() == Kind::DateTime) return v.as_datetime().offset_secs;
  return std::nullopt;
}

std::optional<int64_t> integral_number(const CypherValue* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Kind::Integer) return v->as_int();
  // A plain cast of NaN or of a float past 64 bits is undefined in C++, hence the saturating
  // conversion.
  if (v->kind() == Kind::Float) return core::util::saturating_float_to_int<int64_t>(v->as_float());
  return std::nullopt;
}

}  // namespace cypher::temporal
