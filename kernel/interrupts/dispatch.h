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

// Work of a layer above that every timer tick on every core does after the
// sleepers' wake-ups (the network's poll). It must never wait for a lock.
// True when it expects work again within a millisecond: an idle core then
// ticks again after one instead of ten.
void set_tick_work(bool (*work)());

// How the watchdog's report tries the DISK_FS lock, which lives above this
// layer (arch::x86_64::WatchdogView::disk_fs_free). It is called from the
// timer interrupt and must never wait.
void set_watchdog_disk_probe(bool (*probe)(uint16_t* holder));

}  // namespace kernel::interrupts
