#include "kernel/acpi/machine.h"

#include <atomic>

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/signals.h"

namespace kernel::acpi {

AcpiInfo machine;

namespace {
namespace x86 = arch::x86_64;

constexpr uint64_t kIdentityLimit = uint64_t{512} << 30;

// Everything below 512 GiB is identity-mapped.
const uint8_t* map_physical(void*, uint64_t address, uint64_t length) {
  if (address == 0 || address >= kIdentityLimit || length > kIdentityLimit - address) return nullptr;
  return reinterpret_cast<const uint8_t*>(address);
}

// Collects a message and prints it as one kernel message at its line feed.
struct LineSink {
  lib::FixedBuffer<1024> text;
  static void write(void* self, const char* bytes, size_t length) {
    auto* sink = static_cast<LineSink*>(self);
    for (size_t i = 0; i < length; ++i) {
      sink->text.append(&bytes[i], 1);
      if (bytes[i] == '\n') {
        logging::print_message(logging::Level::Info, sink->text.data(), sink->text.size());
        sink->text.clear();
      }
    }
  }
};

constexpr uint8_t kPowerButtonVector = x86::kVectorPowerButton;
bool power_button_routed = false;
std::atomic<bool> pressed{false};
}  // namespace

void discover(uint64_t rsdp_address) {
  LineSink sink;
  machine =
      parse(rsdp_address, x86::lapic_id(), Memory{map_physical, nullptr}, lib::Sink{LineSink::write, &sink});
  x86::io_apic_base = machine.io_apic_base;
  x86::power_off_port = machine.power_off_port;
}

void route_power_button() {
  if (machine.ged_interrupt != 0 && machine.ged_register_block != 0) {
    // Active low, level-triggered, fixed delivery to the BSP.
    x86::io_apic_set_entry(machine.ged_interrupt, 0xA000u | kPowerButtonVector, 0);
    power_button_routed = true;
    logging::kprint("Dorvani: GED power button handler registered (IRQ {}, MMIO 0x{})\n",
                    machine.ged_interrupt, lib::Hex{machine.ged_register_block});
  } else {
    logging::kprint("Dorvani: GED not available (irq={}, mmio=0x{})\n", machine.ged_interrupt,
                    lib::Hex{machine.ged_register_block});
  }
}

void power_button_interrupt() {
  // Once per boot, also where the line could not be masked.
  if (pressed.exchange(true)) {
    x86::lapic_eoi();
    return;
  }
  x86::serial_write_raw("\nDorvani: GED power button \xE2\x86\x92 SIGTERM to all tasks\n");
  // The line stays asserted: masked, the button acts once per boot.
  if (power_button_routed) x86::io_apic_set_entry(machine.ged_interrupt, 0x10000, 0);
  sched::raise_process_signal(sched::kSigTerm);
  x86::lapic_eoi();
}

}  // namespace kernel::acpi
