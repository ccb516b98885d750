#pragma once
// TLB shootdown: after a change of the page tables every processor that may
// hold the old entries flushes its TLB.

#include <cstdint>

namespace kernel::arch::x86_64 {

// Adds a started processor (its LAPIC id) to those a shootdown reaches; each
// processor adds itself once, before it enables interrupts.
void add_tlb_processor(uint32_t lapic_id);

// Flushes this processor's TLB, sends the shootdown vector to every other
// added processor and returns once each acknowledged it (or after a bounded
// wait). Callers run one shootdown at a time, with interrupts on, so that a
// processor waiting for its turn acknowledges the running one.
void flush_tlbs();

// The shootdown vector's handler: flush, acknowledge.
void tlb_shootdown_interrupt();

}  // namespace kernel::arch::x86_64
