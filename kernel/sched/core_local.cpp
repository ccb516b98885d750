#include "kernel/sched/core_local.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::sched {

CoreLocal* core_table[kMaxCores];
uint32_t online_core_count = 0;

namespace {
CoreLocal bsp_core;
}

CoreLocal* current_core() {
  if (arch::x86_64::rdmsr(arch::x86_64::kMsrGsBase) == 0) return nullptr;
  CoreLocal* self;
  asm volatile("mov %%gs:0, %0" : "=r"(self));
  return self;
}

void init_bsp_core_local(uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top) {
  bsp_core.self = &bsp_core;
  bsp_core.core_index = 0;
  bsp_core.lapic_id = lapic_id;
  bsp_core.kernel_stack_bottom = stack_bottom;
  bsp_core.kernel_stack_top = stack_top;
  bsp_core.online = 1;
  core_table[0] = &bsp_core;
  online_core_count = 1;
  arch::x86_64::wrmsr(arch::x86_64::kMsrGsBase, reinterpret_cast<uint64_t>(&bsp_core));
}

}  // namespace kernel::sched
