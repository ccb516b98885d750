#pragma once
// The fatal stop shared by every report.

#include <atomic>
#include <cstdint>

namespace kernel::arch::x86_64 {

// Set by reset_machine (and the watchdog); the timer handler halts any
// processor that sees it, so the others stop touching memory and devices.
extern std::atomic<uint8_t> halt_flag;
// The FADT's power-off port; 0 when there is none.
extern uint16_t power_off_port;

// Sets the halt flag, gives the other processors and the serial FIFO time,
// powers off through the ACPI port when known, else pulses the keyboard
// controller's reset line, then halts. Several processors may enter at once.
[[noreturn]] void reset_machine();
// The ending shared with the watchdog: power-off port, reset pulse, halt.
[[noreturn]] void power_off_or_reset();

}  // namespace kernel::arch::x86_64
