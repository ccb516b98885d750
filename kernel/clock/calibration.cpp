/*
 * Fills the shared clock state at boot, the TSC rate and origin in one call and the wall time in
 * the other, from hardware readings that clock.cpp interprets.
 */
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/arch/x86_64/timekeeping.h"
#include "kernel/clock/clock.h"

namespace kernel::clock {

TscChoice calibrate_tsc() {
  namespace x86 = arch::x86_64;
  CpuTiming timing = x86::read_cpu_timing();
  TscChoice choice = choose_tsc_source(timing);
  if (choice.hz == 0) {
    choice.hz = tsc_hz_from_pit(x86::pit_tsc_ticks());
    if (choice.hz == 0) {
      x86::serial_write_raw("WARNING: TSC calibration timed out, using 1 GHz fallback\n");
      choice.hz = kFallbackTscHz;
    }
  }
  state.tsc_hz = choice.hz;
  // Read after any PIT measurement, so the time spent calibrating is not counted as uptime.
  state.tsc_at_boot = x86::rdtsc();
  if (x86::tsc_not_invariant(timing)) {
    x86::serial_write_raw("WARNING: TSC is not invariant \xe2\x80\x94 timekeeping may drift\n");
  }
  return choice;
}

RtcTime read_wall_clock() {
  RtcRegisters registers;
  RtcTime t = arch::x86_64::read_cmos_clock(&registers) ? decode_rtc(registers) : RtcTime{};
  if (t.valid) state.boot_wall_ns = t.wall_ns;
  return t;
}

}  // namespace kernel::clock
