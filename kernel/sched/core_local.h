#pragma once
// Per-core data, reached through the GS base. Interrupt entry reads the
// kernel-stack bounds at fixed offsets (see arch/x86_64/vectors.S), so those
// fields stay first.

#include <cstddef>
#include <cstdint>

#include "kernel/mm/page_cache.h"

namespace kernel::sched {

constexpr uint32_t kMaxCores = 64;

struct CoreLocal {
  CoreLocal* self;
  // The running task's kernel stack [bottom, top). An interrupt that lands
  // outside it moves its frame to the top of it; inside it, below the
  // interrupted stack pointer.
  uint64_t kernel_stack_top;
  uint64_t kernel_stack_bottom;
  uint32_t core_index;
  uint32_t lapic_id;
  uint64_t current_tid;
  uint64_t previous_tid;
  uint64_t idle_tid;
  uint8_t online;
  mm::PageCache page_cache;
};

static_assert(offsetof(CoreLocal, kernel_stack_top) == 8);
static_assert(offsetof(CoreLocal, kernel_stack_bottom) == 16);

// Entry i is core i's record, or null before that core started.
extern CoreLocal* core_table[kMaxCores];
extern uint32_t online_core_count;

// The calling core's record; null before the boot set the GS base.
[[nodiscard]] CoreLocal* current_core();

// The BSP's record, in static storage: self pointer, core 0, its LAPIC id,
// online; entry 0 of the table, one core online, GS base set. The boot stack
// becomes the running context's kernel stack.
void init_bsp_core_local(uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top);

}  // namespace kernel::sched
