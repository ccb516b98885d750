/*
 * Reports a fatal condition over raw serial output, then ends in reset_machine, which must not
 * return because panic is declared noreturn.
 */
#include "kernel/arch/x86_64/panic.h"

#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"

namespace kernel::arch::x86_64 {

void panic(const char* message) {
  serial_write_raw("\n!!! PANIC: ");
  serial_write_raw(message);
  serial_write_raw("\n");
  reset_machine();
}

}  // namespace kernel::arch::x86_64
