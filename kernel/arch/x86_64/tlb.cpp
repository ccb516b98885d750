#include "kernel/arch/x86_64/tlb.h"

#include <atomic>

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"

namespace kernel::arch::x86_64 {

namespace {
constexpr uint32_t kMaxProcessors = 64;

// Slots are taken by fetch_add and filled after; an unfilled one is skipped.
std::atomic<uint32_t> processor_ids[kMaxProcessors];
std::atomic<uint32_t> slots_taken{0};
// Receivers of the running shootdown still to acknowledge it.
std::atomic<uint32_t> pending{0};
}  // namespace

void add_tlb_processor(uint32_t lapic_id) {
  uint32_t slot = slots_taken.fetch_add(1);
  if (slot < kMaxProcessors) processor_ids[slot].store(lapic_id + 1);
}

void flush_tlbs() {
  write_cr3(read_cr3());
  uint32_t slots = slots_taken.load();
  if (slots <= 1) return;
  if (slots > kMaxProcessors) slots = kMaxProcessors;
  // Ids are stored plus one, so that a zeroed slot reads as not filled yet.
  uint32_t self = lapic_id() + 1;
  uint32_t targets[kMaxProcessors];
  uint32_t count = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    uint32_t id = processor_ids[i].load();
    if (id != 0 && id != self) targets[count++] = id - 1;
  }
  if (count == 0) return;
  pending.store(count);
  for (uint32_t i = 0; i < count; ++i) send_ipi(targets[i], kVectorTlbShootdown);
  for (uint32_t polls = 0; polls < 10'000'000 && pending.load() != 0; ++polls) pause();
  pending.store(0);
}

void tlb_shootdown_interrupt() {
  write_cr3(read_cr3());
  uint32_t left = pending.load();
  while (left != 0 && !pending.compare_exchange_weak(left, left - 1)) {
  }
  lapic_eoi();
}

}  // namespace kernel::arch::x86_64
