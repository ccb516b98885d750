#pragma once
// Per-core data, reached through the GS base. Interrupt and system-call
// entry read the kernel-stack bounds and the scratch word at fixed offsets
// (see arch/x86_64/vectors.S and program_entry.S), so those fields stay
// first.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/mm/page_cache.h"
#include "kernel/sched/ring.h"
#include "kernel/sched/wait_lists.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::sched {

constexpr uint32_t kMaxCores = 64;
constexpr uint32_t kNoTask = 0xFFFFFFFF;

struct Task;

struct CoreLocal {
  CoreLocal* self;
  // The running task's kernel stack [bottom, top). An interrupt that lands
  // outside it moves its frame to the top of it; inside it, below the
  // interrupted stack pointer.
  uint64_t kernel_stack_top;
  uint64_t kernel_stack_bottom;
  // The program's stack pointer for the few instructions of a system-call
  // entry, before it is pushed on the kernel stack (interrupts are off).
  uint64_t program_scratch;
  uint32_t core_index;
  uint32_t lapic_id;
  // Ids for the reports (watchdog, faults); the scheduler works on the
  // pointers below.
  uint64_t current_tid;
  uint64_t previous_tid;  // kNoTask when none
  uint64_t idle_tid;
  uint8_t online;
  mm::PageCache page_cache;

  // Runnable tasks of this core, oldest first, under ready_lock (taken with
  // interrupts masked). ready_count mirrors the length for lock-free reads.
  Ring<Task*> ready;
  sync::SpinLock ready_lock;
  std::atomic<uint32_t> ready_count;
  // Tasks blocked with a deadline on this core, under sleepers_lock.
  SleeperList sleepers;
  sync::SpinLock sleepers_lock;
  int32_t errno_value;
  Task* current_task;
  // The task this core switched away from until the switch has completed.
  std::atomic<Task*> previous_task;
  // This core's idle context; null on the boot processor, whose waits idle
  // in place.
  Task* idle_task;
  // Set while the core halts for want of work (its timer then ticks slower).
  bool idling;
};

static_assert(offsetof(CoreLocal, kernel_stack_top) == 8);
static_assert(offsetof(CoreLocal, kernel_stack_bottom) == 16);
static_assert(offsetof(CoreLocal, program_scratch) == 24);

// Entry i is core i's record, or null before that core started.
extern CoreLocal* core_table[kMaxCores];
extern uint32_t online_core_count;
// One past the highest core index in use: core indexes may have gaps (an
// AP that failed to start keeps its index), so loops over cores go this far.
extern std::atomic<uint32_t> core_slot_limit;

// The calling core's record; null before the boot set the GS base.
[[nodiscard]] CoreLocal* current_core();

// The BSP's record, in static storage: self pointer, core 0, its LAPIC id,
// online; entry 0 of the table, one core online, GS base set. The boot stack
// becomes the running context's kernel stack.
void init_bsp_core_local(uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top);

// An application processor's record on the heap: core index, LAPIC id, the
// stack it runs on; stored in the table, counted online, GS base set.
CoreLocal* init_ap_core_local(uint32_t index, uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top);

}  // namespace kernel::sched
