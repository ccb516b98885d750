#pragma once
// The kernel's clocks, all from the TSC: uptime in ms, monotonic ns and wall
// ns. Every clock reads 0 until the TSC is calibrated. The calibration and
// CMOS arithmetic is here too, apart from the hardware that feeds it.

#include <cstddef>
#include <cstdint>

#include "kernel/arch/x86_64/timekeeping.h"

namespace kernel::clock {

// Written once at boot before any reader runs; plain reads afterwards.
struct ClockState {
  uint64_t tsc_hz = 0;  // 0: not calibrated
  uint64_t tsc_at_boot = 0;
  uint64_t boot_wall_ns = 0;  // 0: the CMOS clock was unusable
};
extern ClockState state;

uint64_t uptime_ms_at(const ClockState& s, uint64_t tsc);
uint64_t monotonic_ns_at(const ClockState& s, uint64_t tsc);

#ifndef DORVANI_HOSTED
uint64_t uptime_ms();
uint64_t monotonic_ns();
uint64_t wall_ns();
#endif

// What CPUID and the CMOS clock answer, read by arch/x86_64/timekeeping.
using arch::x86_64::CpuTiming;
using arch::x86_64::RtcRegisters;

struct TscChoice {
  uint64_t hz;         // 0: none of the CPUID sources gave a value
  const char* source;  // the name printed with the calibration line
};

// The first CPUID source that gives a non-zero frequency; hz 0 leaves the
// measurement to PIT channel 2.
TscChoice choose_tsc_source(const CpuTiming& cpu);

// The number before the unit at unit_position of text (walking back over
// white space, then over digits and "."), times unit. False on a parse error
// or overflow.
bool parse_brand_frequency(const char* text, size_t length, size_t unit_position, uint64_t unit,
                           uint64_t* hz);

constexpr uint64_t kPitHz = 1'193'182;
constexpr uint64_t kPitCount = 65'535;
constexpr uint64_t kFallbackTscHz = 1'000'000'000;
// The TSC frequency from the ticks counted while PIT channel 2 ran down.
uint64_t tsc_hz_from_pit(uint64_t tsc_delta);

struct RtcTime {
  bool valid;
  uint64_t year, month, day, hour, minute, second;
  uint64_t wall_ns;  // since 1970-01-01T00:00:00Z
};
RtcTime decode_rtc(const RtcRegisters& r);

#ifndef DORVANI_HOSTED
// Sets the TSC frequency and origin from the first source that gives one:
// the CPUID leaves, PIT channel 2, else 1 GHz with a warning on the raw
// port. Returns the choice for the boot's calibration line.
TscChoice calibrate_tsc();
// Reads the CMOS clock and sets the boot wall time; not valid (and the wall
// time left at 0) when the clock is unusable.
RtcTime read_wall_clock();
#endif

}  // namespace kernel::clock
