#pragma once
// The hardware behind the clocks: the CPUID timing leaves, PIT channel 2 and
// the CMOS clock, read as they are; the arithmetic over them is in
// kernel/clock/.

#include <cstdint>

namespace kernel::arch::x86_64 {

// CPUID answers that the calibration reads.
struct CpuTiming {
  uint32_t max_basic_leaf = 0;
  uint32_t leaf15_eax = 0, leaf15_ebx = 0, leaf15_ecx = 0;  // denominator, numerator, crystal Hz
  uint32_t leaf16_eax = 0;                                  // base MHz
  bool hypervisor_timing = false;                           // leaf 0x40000010 exists
  uint32_t leaf40000010_eax = 0;                            // TSC kHz
  uint32_t max_extended_leaf = 0;
  char brand[48] = {};
};

// The seven CMOS registers as read.
struct RtcRegisters {
  uint8_t second, minute, hour, day, month, year, century;
  bool binary;  // status register B bit 2; BCD otherwise
};

#ifndef DORVANI_HOSTED
[[nodiscard]] CpuTiming read_cpu_timing();
// TSC ticks counted while PIT channel 2 runs down 65,535 counts; 0 when its
// output never rose.
[[nodiscard]] uint64_t pit_tsc_ticks();
// Whether the processor says its TSC may drift (no invariant TSC).
[[nodiscard]] bool tsc_not_invariant(const CpuTiming& timing);
// The CMOS clock once two readings in a row agree; false when it is always
// updating or never settles (no CMOS at all reads 0xFF).
[[nodiscard]] bool read_cmos_clock(RtcRegisters* out);
#endif

}  // namespace kernel::arch::x86_64
