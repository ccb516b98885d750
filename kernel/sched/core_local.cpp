/*
 * Builds the record each core finds through its GS base and publishes it in the shared table. Both
 * init functions fill the record first, then store it in the table, raise the slot limit and set
 * the GS base last, so current_core() returns null on a core until its record is complete.
 */
#include "kernel/sched/core_local.h"

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/arch/x86_64/tlb.h"

namespace kernel::sched {

CoreLocal* core_table[kMaxCores];
uint32_t online_core_count = 0;
std::atomic<uint32_t> core_slot_limit{0};

namespace {
alignas(CoreLocal) unsigned char bsp_storage[sizeof(CoreLocal)];

void fill(CoreLocal* core, uint32_t index, uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top) {
  core->self = core;
  core->core_index = index;
  core->lapic_id = lapic_id;
  core->kernel_stack_bottom = stack_bottom;
  core->kernel_stack_top = stack_top;
  core->previous_tid = kNoTask;
  core->online = 1;
  arch::x86_64::add_tlb_processor(lapic_id);
}
}  // namespace

CoreLocal* current_core() {
  // With a zero base, the gs:0 load below would read address 0, so the MSR is checked first.
  if (arch::x86_64::rdmsr(arch::x86_64::kMsrGsBase) == 0) return nullptr;
  CoreLocal* self;
  asm volatile("mov %%gs:0, %0" : "=r"(self));
  return self;
}

void init_bsp_core_local(uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top) {
  auto* core = new (bsp_storage) CoreLocal{};
  fill(core, 0, lapic_id, stack_bottom, stack_top);
  core_table[0] = core;
  online_core_count = 1;
  core_slot_limit.store(1);
  arch::x86_64::wrmsr(arch::x86_64::kMsrGsBase, reinterpret_cast<uint64_t>(core));
}

CoreLocal* init_ap_core_local(uint32_t index, uint32_t lapic_id, uint64_t stack_bottom, uint64_t stack_top) {
  if (index >= kMaxCores) arch::x86_64::panic("core index out of bounds");
  auto* core = new CoreLocal{};
  fill(core, index, lapic_id, stack_bottom, stack_top);
  core_table[index] = core;
  uint32_t limit = core_slot_limit.load();
  // Raises the limit but never lowers it: a failed exchange reloads limit, so with 4 already
  // stored, index 2 (wanting 3) leaves it alone.
  while (limit < index + 1 && !core_slot_limit.compare_exchange_weak(limit, index + 1)) {
  }
  __atomic_fetch_add(&online_core_count, 1, __ATOMIC_SEQ_CST);
  arch::x86_64::wrmsr(arch::x86_64::kMsrGsBase, reinterpret_cast<uint64_t>(core));
  return core;
}

}  // namespace kernel::sched
