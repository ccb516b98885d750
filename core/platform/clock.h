#pragma once

#include <cstdint>

namespace core::platform::clock {

struct WallTime {
  int64_t seconds = 0;       // since the UNIX epoch
  uint32_t nanoseconds = 0;  // below 1,000,000,000
};

// The current wall-clock time. Never fails. It can step backwards when the
// system clock is set; users that need order (the hybrid clock) take care of
// that themselves.
[[nodiscard]] WallTime wall_now();

// Milliseconds since the UNIX epoch (wall clock).
[[nodiscard]] int64_t wall_now_millis();

// Nanoseconds on a clock that never goes backwards, from an arbitrary origin;
// for deadlines and durations.
[[nodiscard]] uint64_t monotonic_nanos();

}  // namespace core::platform::clock
