// Stalls with interrupts on, so that an armed watchdog must fire.

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/boot/boot.h"
#include "kernel/logging/kprint.h"

namespace kernel::boot {

void run_program(int, char**, char**) {
  logging::kprint("test: stalling\n");
  for (;;) arch::x86_64::halt();
}

}  // namespace kernel::boot
