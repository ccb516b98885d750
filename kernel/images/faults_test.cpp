// Proves the exception reports: a breakpoint is reported and execution goes
// on after it; an invalid opcode is reported with the bytes at RIP and the
// stack, and the machine resets.

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/logging/kprint.h"

namespace kernel::boot {

void run_program(int, char**, char**) {
  logging::kprint("test: before breakpoint\n");
  asm volatile("int3");
  logging::kprint("test: after breakpoint\n");
  asm volatile("ud2");
  logging::kprint("test: FAILED: still running after ud2\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
