// The kernel image. Until it carries a program of its own, it stops once
// the boot has brought everything up.

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/logging/kprint.h"

namespace kernel::boot {

void run_program(int, char**, char**) {
  logging::kprint("Dorvani: no program linked, stopping\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
