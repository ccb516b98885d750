#pragma once
// The other processors: started one after another by the boot processor
// through a real-mode trampoline at 0x8000; each then sets itself up and
// idles, and the scheduler runs tasks on it.

#include <cstdint>

namespace kernel::smp {

// Boot, on the BSP with interrupts off, after the scheduler is up: starts
// every processor of the ACPI processor table, waiting for each.
void start_application_processors();

// The kernel entry of an application processor (from the trampoline).
[[noreturn]] void ap_entry(uint32_t index);

}  // namespace kernel::smp
