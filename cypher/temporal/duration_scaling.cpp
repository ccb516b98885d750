/*
 * Scales a duration in double arithmetic, passing the fraction cut from each component down to the
 * next smaller one; division takes the same path through the reciprocal.
 */
#include "cypher/temporal/duration_scaling.h"

#include "core/util/checked.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

namespace {

constexpr double kNanosPerDayF = 86'400'000'000'000.0;

int64_t truncate(double v) { return core::util::saturating_float_to_int<int64_t>(v); }

}  // namespace

CypherDuration scale_duration(const CypherDuration& d, double factor) {
  const double months = static_cast<double>(d.months) * factor;
  const int64_t whole_months = truncate(months);
  // Half of one month gives 0 whole months and 0.5 * 30.436875 = 15.2184375 days, hence 15 days
  // and about 18,873 seconds' worth of nanoseconds.
  const double days =
      (months - static_cast<double>(whole_months)) * kDaysPerMonth + static_cast<double>(d.days) * factor;
  // Nothing carries upward: 20 days doubled stay 40 days.
  const int64_t whole_days = truncate(days);
  const double nanos =
      (days - static_cast<double>(whole_days)) * kNanosPerDayF + static_cast<double>(d.nanos) * factor;
  return {whole_months, whole_days, truncate(nanos)};
}

QueryExpected<CypherDuration> divide_duration(const CypherDuration& d, double divisor) {
  if (divisor == 0.0)
    return std::unexpected(QueryError::type("division by zero").with_kind(QueryError::Kind::Arithmetic));
  return scale_duration(d, 1.0 / divisor);
}

}  // namespace cypher::temporal
