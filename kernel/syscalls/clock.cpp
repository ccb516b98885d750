#include "kernel/clock/clock.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
TimeSpec split(uint64_t ns) {
  return TimeSpec{static_cast<int64_t>(ns / 1'000'000'000), static_cast<int64_t>(ns % 1'000'000'000)};
}
}  // namespace

TimeSpec clock_monotonic() { return split(clock::monotonic_ns()); }

// Before calibration the monotonic part reads 0: the boot's CMOS time.
TimeSpec clock_realtime() { return split(clock::wall_ns()); }

}  // namespace kernel::syscalls
