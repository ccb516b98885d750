#pragma once
// The frame every exception and interrupt stub hands to C, and the handlers
// behind the vectors.

#include <atomic>
#include <cstdint>

namespace kernel::arch::x86_64 {

struct InterruptFrame {
  uint8_t xmm[16][16];
  uint64_t r11, r10, r9, r8, rdi, rsi, rdx, rcx, rax;
  uint64_t vector;
  uint64_t error;
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(InterruptFrame) == 256 + 16 * 8);

// Timer ticks taken on core 0.
extern std::atomic<uint64_t> tick_mark_counter;
// Receivers of a TLB shootdown still to acknowledge it.
extern std::atomic<uint32_t> shootdown_pending;

// Watchdog: armed by the boot command line; progress is noted by every
// switch to a task other than the core's idle task.
extern uint64_t watchdog_timeout_ms;
extern std::atomic<uint64_t> watchdog_last_progress_ms;
// The report and the machine stop; never returns.
[[noreturn]] void watchdog_expired(uint64_t idle_ms);

}  // namespace kernel::arch::x86_64
