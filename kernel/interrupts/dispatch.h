#pragma once
// What the exception and interrupt stubs call (dorvani_exception_dispatch,
// dorvani_interrupt_dispatch): the fault reports, the timer tick with the
// sleepers, preemption and the watchdog, the shootdown acknowledgement, the
// reschedule request, the LAPIC error report and the power button.

#include <atomic>
#include <cstdint>

namespace kernel::interrupts {

// Timer ticks taken on core 0.
extern std::atomic<uint64_t> tick_mark_counter;

}  // namespace kernel::interrupts
