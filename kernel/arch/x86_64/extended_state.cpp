/*
 * Switches on FSGSBASE and XSAVE and saves or restores extended registers with the instruction
 * pair that extended_state selects. Until setup_extended_state succeeds, that is FXSAVE with its
 * 512-byte area.
 */
#include "kernel/arch/x86_64/extended_state.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::arch::x86_64 {

ExtendedState extended_state;

// Leaf 7 is only meaningful if leaf 0 reports it as supported.
bool has_fsgsbase() { return cpuid(0).eax >= 7 && (cpuid(7, 0).ebx & 1) != 0; }

void enable_fsgsbase() { write_cr4(read_cr4() | (uint64_t{1} << 16)); }

ExtendedStateSetup setup_extended_state() {
  CpuidResult leaf1 = cpuid(1);
  if ((leaf1.ecx & (1u << 26)) == 0) return {ExtendedStateSetup::Outcome::Unsupported, 0, false};
  // OSXSAVE must be set first, or xsetbv raises an invalid-opcode fault.
  write_cr4(read_cr4() | (uint64_t{1} << 18));
  bool avx = (leaf1.ecx & (1u << 28)) != 0;
  uint64_t xcr0 = avx ? 7 : 3;
  xsetbv(0, xcr0);
  // EBX gives the area size for the features now enabled in XCR0, so it is read after xsetbv.
  uint32_t size = cpuid(0xD, 0).ebx;
  if (size < 512) return {ExtendedStateSetup::Outcome::BadSize, size, avx};
  extended_state = ExtendedState{true, xcr0, size, 64};
  return {ExtendedStateSetup::Outcome::Enabled, size, avx};
}

void save_extended_state(void* area) {
  if (extended_state.use_xsave) {
    asm volatile("xsave64 (%0)" : : "r"(area), "a"(0xFFFFFFFF), "d"(0xFFFFFFFF) : "memory");
  } else {
    asm volatile("fxsave64 (%0)" : : "r"(area) : "memory");
  }
}

void restore_extended_state(const void* area) {
  if (extended_state.use_xsave) {
    asm volatile("xrstor64 (%0)" : : "r"(area), "a"(0xFFFFFFFF), "d"(0xFFFFFFFF) : "memory");
  } else {
    asm volatile("fxrstor64 (%0)" : : "r"(area) : "memory");
  }
}

}  // namespace kernel::arch::x86_64
