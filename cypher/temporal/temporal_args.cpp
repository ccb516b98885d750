#include "cypher/temporal/temporal_args.h"

namespace cypher::temporal {

using Kind = CypherValue::Kind;

std::optional<CalendarDate> local_date_of(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::Date:
      return v.as_date().date;
    case Kind::LocalDateTime:
      return v.as_local_datetime().date;
    case Kind::DateTime:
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

}  // namespace cypher::temporal
