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

// What the boot found, for its XSAVE line.
struct ExtendedStateSetup {
  enum class Outcome : uint8_t { Unsupported, BadSize, Enabled } outcome;
  uint32_t reported_size;  // CPUID 0x0D's save-area size (BadSize, Enabled)
  bool avx;
};
// Chooses XSAVE when usable (extended_state), FXSAVE otherwise.
ExtendedStateSetup setup_extended_state();

// Saves and restores this processor's extended state in area (the size and
// alignment above, zeroed before the first save).
void save_extended_state(void* area);
void restore_extended_state(const void* area);

}  // namespace kernel::arch::x86_64
