#pragma once
// The scheduler's decisions that need no machine: stack sizes, the core a
// new task goes to, the default actions of signals and which pending signal
// is taken next. The kernel and the host tests compile the same code.

#include <cstdint>

namespace kernel::sched {

constexpr uint64_t kStackPageSize = 4096;

// Pages of a task's stack for a requested size in bytes (the guard page not
// included): 0 gives 256 pages (1 MiB), up to 16 KiB gives 4, larger sizes
// round up to whole pages.
[[nodiscard]] uint64_t stack_pages_for(uint64_t requested_bytes);

// The core a new task is queued on. requested: the core asked for, -1 for
// any; ready_counts[i] is core i's ready count, present[i] whether core i has
// its per-core record. A request outside [0, core_count) counts as "any".
// Otherwise the least-loaded present core, the lowest index on a tie.
[[nodiscard]] uint32_t choose_core(int32_t requested, uint32_t core_count, const uint32_t* ready_counts,
                                   const bool* present);

enum class SignalDefault : uint8_t { None = 0, Terminate = 1, TerminateCore = 2, Ignore = 3, Stop = 4 };
[[nodiscard]] SignalDefault signal_default(uint32_t signal);

// The lowest signal in pending and not in blocked, or -1. Only signals 0 to
// 31 are ever delivered.
[[nodiscard]] int32_t next_deliverable(uint64_t pending, uint64_t blocked);

}  // namespace kernel::sched
