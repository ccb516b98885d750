#pragma once
// The hardware behind the clocks: TSC calibration and the CMOS clock.

namespace kernel::arch::x86_64 {

// Sets the TSC frequency and origin and prints the calibration line.
void calibrate_tsc();
// Reads the CMOS clock once, sets the boot wall time and prints its line.
void read_wall_clock();

}  // namespace kernel::arch::x86_64
