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

// The fixed-hardware power button: PWRBTN_STS in PM1a's status register,
// PWRBTN_EN in its enable register (the event block's second half), SCI_EN
// in PM1a's control register once the chipset is in ACPI mode.
constexpr uint16_t kPowerButtonBit = 1u << 8;
constexpr uint16_t kSciEnabled = 1;
constexpr uint32_t kAcpiModeWaits = 1'000'000;
uint16_t fixed_button_status_port = 0;
uint32_t fixed_button_interrupt = 0;

bool route_fixed_power_button() {
  const AcpiInfo& m = machine;
  if (m.pm1a_event_block == 0 || m.pm1_event_length < 4 || m.sci_interrupt == 0 || m.sci_interrupt > 255)
    return false;
  // PM1a's control block is the power-off port on these machines.
  if (m.smi_command_port != 0 && m.acpi_enable != 0 && m.power_off_port != 0 &&
      (x86::inw(m.power_off_port) & kSciEnabled) == 0) {
    x86::outb(m.smi_command_port, m.acpi_enable);
    for (uint32_t i = 0; i < kAcpiModeWaits && (x86::inw(m.power_off_port) & kSciEnabled) == 0; ++i)
      x86::io_delay();
  }
  const auto enable_port = static_cast<uint16_t>(m.pm1a_event_block + m.pm1_event_length / 2);
  x86::outw(m.pm1a_event_block, kPowerButtonBit);  // a press from before the boot is forgotten
  x86::outw(enable_port, static_cast<uint16_t>(x86::inw(enable_port) | kPowerButtonBit));
  fixed_button_status_port = m.pm1a_event_block;
  fixed_button_interrupt = m.sci_interrupt;
  // The SCI: active high, level-triggered, fixed delivery to the BSP.
  x86::io_apic_set_entry(fixed_button_interrupt, 0x8000u | kPowerButtonVector, 0);
  logging::kprint("Dorvani: ACPI power button handler registered (SCI {}, PM1a events at 0x{})\n",
                  m.sci_interrupt, lib::Hex{m.pm1a_event_block});
  return true;
}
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
    static_cast<void>(route_fixed_power_button());
  }
}

void power_button_interrupt() {
  if (fixed_button_status_port != 0) {
    // The button's is the only fixed event enabled, so every SCI is a
    // press; clearing its status lets the level-triggered line fall.
    if ((x86::inw(fixed_button_status_port) & kPowerButtonBit) != 0)
      x86::outw(fixed_button_status_port, kPowerButtonBit);
    if (!pressed.exchange(true)) {
      x86::serial_write_raw("\nDorvani: ACPI power button \xE2\x86\x92 SIGTERM to all tasks\n");
      sched::raise_process_signal(sched::kSigTerm);
    }
    x86::lapic_eoi();
    return;
  }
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
