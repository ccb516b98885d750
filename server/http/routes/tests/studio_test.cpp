/*
 * Checks rfc3339_utc against fixed instants. A whole second is written without a fraction;
 * otherwise the text carries three, six or nine digits, the fewest of these that hold the value
 * exactly.
 */
#include "server/http/routes/studio.h"

#include <gtest/gtest.h>

#include "server/http/rfc3339.h"

namespace server::http::routes::tests::studio_test {
namespace {

TEST(StudioRoutes, CreatedAtTexts) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // -1 ns belongs to the second before the epoch, with 999,999,999 ns as its fraction; rounding
  // toward zero would give 1970.
  const struct {
    int64_t ns;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'740'821'412'000'000'000, "2025-03-01T09:30:12+00:00"},
      {1'740'821'412'250'000'000, "2025-03-01T09:30:12.250+00:00"},
      {1'740'821'412'000'001'000, "2025-03-01T09:30:12.000001+00:00"},
      {1'740'821'412'000'000'007, "2025-03-01T09:30:12.000000007+00:00"},
      {1'709'164'800'999'999'000, "2024-02-29T00:00:00.999999+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
  };
  // The cast loses the 7 ns and -1 ns cases on a system_clock that ticks more coarsely than
  // nanoseconds.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(
                  std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.ns)))),
              c.text)
        << c.ns;
}

}  // namespace
}  // namespace server::http::routes::tests::studio_test
