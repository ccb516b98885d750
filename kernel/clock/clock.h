#pragma once
// The kernel's clocks, all from the TSC: uptime in ms, monotonic ns and wall
// ns. Every clock reads 0 until the TSC is calibrated. The calibration and
// CMOS arithmetic is here too, apart from the hardware that feeds it.

#include <cstddef>
#include <cstdint>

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

// CPUID answers that the calibration reads, gathered by the caller.
struct CpuTiming {
  uint32_t max_basic_leaf = 0;
  uint32_t leaf15_eax = 0, leaf15_ebx = 0, leaf15_ecx = 0;  // denominator, numerator, crystal Hz
  uint32_t leaf16_eax = 0;                                  // base MHz
  bool hypervisor_timing = false;                           // leaf 0x40000010 exists
  uint32_t leaf40000010_eax = 0;                            // TSC kHz
  uint32_t max_extended_leaf = 0;
  char brand[48] = {};
};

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

// The seven CMOS registers as read.
struct RtcRegisters {
  uint8_t second, minute, hour, day, month, year, century;
  bool binary;  // status register B bit 2; BCD otherwise
};
struct RtcTime {
  bool valid;
  uint64_t year, month, day, hour, minute, second;
  uint64_t wall_ns;  // since 1970-01-01T00:00:00Z
};
RtcTime decode_rtc(const RtcRegisters& r);

}  // namespace kernel::clock
