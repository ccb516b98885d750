/*
 * Reads the system's real-time and monotonic clocks.
 */
#include "core/platform/clock.h"

#include <time.h>

namespace core::platform::clock {

WallTime wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

int64_t wall_now_millis() {
  const WallTime t = wall_now();
  // The division drops what is below a millisecond: 2 s and 1,999,999 ns give 2001.
  return t.seconds * 1000 + t.nanoseconds / 1'000'000;
}

uint64_t monotonic_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace core::platform::clock
