#include "server/logging/log_pace.h"

#include <gtest/gtest.h>

namespace server::logging::tests::log_pace_test {
namespace {

using namespace std::chrono_literals;

// One line per interval from the first; the ones in between are held back
// and counted into the next line written.
TEST(LogPaceTest, OneLinePerIntervalWithTheHeldOnesCounted) {
  LogPace pace(10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const struct {
    std::chrono::milliseconds at;
    std::optional<uint64_t> admitted;
  } steps[] = {
      {0ms, 0},      {1ms, std::nullopt}, {9'999ms, std::nullopt}, {10'000ms, 2}, {10'001ms, std::nullopt},
      {60'000ms, 1}, {70'000ms, 0},
  };
  for (const auto& step : steps) EXPECT_EQ(pace.admit(t0 + step.at), step.admitted) << step.at.count();
}

}  // namespace
}  // namespace server::logging::tests::log_pace_test
