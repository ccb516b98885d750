#pragma once
// Processor features the boot switches on: FSGSBASE for thread pointers and
// XSAVE (or FXSAVE) for the tasks' extended register state.

#include <cstdint>

namespace kernel::arch::x86_64 {

struct ExtendedState {
  bool use_xsave = false;
  uint64_t xcr0 = 0;
  uint32_t size = 512;  // FXSAVE area
  uint32_t align = 16;
};
extern ExtendedState extended_state;

[[nodiscard]] bool has_fsgsbase();
void enable_fsgsbase();
// Chooses XSAVE when usable, prints the boot line either way.
void setup_extended_state();

}  // namespace kernel::arch::x86_64
