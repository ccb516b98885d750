#pragma once

// The statement clock: the one source of "now" for the temporal functions.
// Within one query every reading is the same instant, on every thread that
// works for the query (the instant belongs to the query's context,
// cypher/frame/query_context.h); the next query reads the wall clock anew.

#include <cstdint>

#include "cypher/calendar_date.h"

namespace cypher::temporal {

struct ClockReading {
  CalendarDate date;        // UTC
  uint32_t second_of_day;   // below 86,400
  uint32_t nanosecond;      // below 1,000,000,000
  int32_t offset_secs = 0;  // always 0: the clock reads UTC
};

// The current query's instant; outside any query (no context bound to the
// calling thread) a fresh reading of the wall clock. A wall clock set past
// the supported dates reads as their first or last day.
[[nodiscard]] ClockReading statement_clock();

}  // namespace cypher::temporal
