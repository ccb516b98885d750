#pragma once
// The frame every exception and interrupt stub hands to C (the handlers
// behind the vectors are in kernel/interrupts/).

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
}  // namespace kernel::arch::x86_64
