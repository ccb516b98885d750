/*
 * Splits the query's instant, or the wall clock's outside a query, into a UTC date and a second of
 * that day.
 */
#include "cypher/temporal/statement_clock.h"

#include <algorithm>

#include "core/platform/clock.h"
#include "core/util/checked.h"
#include "cypher/frame/query_context.h"

namespace cypher::temporal {

ClockReading statement_clock() {
  const frame::QueryContext* context = frame::current_query_context();
  const core::platform::clock::WallTime now =
      context ? context->statement_instant() : core::platform::clock::wall_now();
  constexpr int64_t kSecondsPerDay = 86'400;
  // Flooring keeps instants before 1970 valid: -1 second is day -1, second 86,399, where
  // truncation would give day 0 and a negative second.
  const int64_t days =
      std::clamp(*core::util::floor_div(now.seconds, kSecondsPerDay), CalendarDate::min().days_since_epoch(),
                 CalendarDate::max().days_since_epoch());
  // Only the date is clamped; the time of day stays as read.
  const int64_t second = *core::util::floor_mod(now.seconds, kSecondsPerDay);
  return {*CalendarDate::from_days_since_epoch(days), static_cast<uint32_t>(second), now.nanoseconds};
}

}  // namespace cypher::temporal
