#pragma once

namespace kernel::arch::x86_64 {

// A condition the boot cannot go on from: "\n!!! PANIC: " and the message on
// the raw serial port, then the machine stop.
[[noreturn]] void panic(const char* message);

}  // namespace kernel::arch::x86_64
