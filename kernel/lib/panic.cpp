/*
 * Writes the message to the raw serial port between a banner and a newline, then resets the
 * machine.
 */
#include "kernel/lib/panic.h"

#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"

namespace kernel::lib {

void panic(const char* message) {
  arch::x86_64::serial_write_raw("\n!!! PANIC: ");
  arch::x86_64::serial_write_raw(message);
  arch::x86_64::serial_write_raw("\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::lib
