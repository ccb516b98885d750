#pragma once

// Durations multiplied and divided by numbers (duration * 1.5, duration / 2).
// The product is spread from months down to days and nanoseconds: the
// fraction of a month left over becomes days at the mean month of
// 30.436875 days, and the fraction of a day nanoseconds. Each component is
// truncated toward zero and saturates at the 64-bit range (NaN gives 0), so
// no factor can overflow.

#include "cypher/query_error.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

// `d` scaled by `factor`.
[[nodiscard]] CypherDuration scale_duration(const CypherDuration& d, double factor);

// `d` scaled by 1 / `divisor`; "division by zero" (kind Arithmetic) for a
// divisor of 0.0 or -0.0. A NaN divisor is accepted (every component 0).
[[nodiscard]] QueryExpected<CypherDuration> divide_duration(const CypherDuration& d, double divisor);

}  // namespace cypher::temporal
