#pragma once
// The few ACPI tables the kernel reads, without an AML interpreter: the
// processors and the I/O APIC from the MADT, the PCI configuration base from
// the MCFG, the power-off port from the FADT, and the generic event device
// (the power button) from a byte scan of the DSDT. Every read is checked
// against the length of the table it belongs to and against the memory the
// reader can see: a damaged table is logged and tolerated, never followed
// out of bounds.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/text.h"

namespace kernel::acpi {

constexpr uint32_t kMaxProcessors = 64;
constexpr uint64_t kDefaultEcamBase = 0xE8000000;
constexpr uint64_t kDefaultIoApicBase = 0xFEC00000;
constexpr uint64_t kScanStart = 0xE0000;
constexpr uint64_t kScanEnd = 0x100000;
constexpr uint32_t kMaxDsdtLength = 262144;
// Longer tables than this are not read (none of ours comes near it).
constexpr uint32_t kMaxTableLength = 1 << 20;

struct AcpiInfo {
  uint64_t ecam_base = kDefaultEcamBase;
  uint64_t io_apic_base = kDefaultIoApicBase;
  uint32_t processor_count = 1;
  uint32_t apic_ids[kMaxProcessors] = {};  // entry 0: the BSP
  uint32_t bsp_apic_id = 0;
  uint16_t power_off_port = 0;
  uint16_t ged_interrupt = 0;       // 1 to 255; 0 when there is none
  uint64_t ged_register_block = 0;  // 0 when there is none
  // The fixed-hardware power button of a machine without a generic event
  // device (QEMU's q35): the PM1a event block's port (0: none) and length,
  // the SCI's interrupt, and the command that switches the chipset to ACPI
  // mode (written to smi_command_port unless that is 0).
  uint16_t pm1a_event_block = 0;
  uint8_t pm1_event_length = 0;
  uint16_t sci_interrupt = 0;
  uint16_t smi_command_port = 0;
  uint8_t acpi_enable = 0;
};

// Physical memory as the parser sees it: a pointer to length readable bytes
// at address, or null when they are not all readable.
struct Memory {
  const uint8_t* (*map)(void* context, uint64_t address, uint64_t length);
  void* context;
};

// Reads the tables from the RSDP at rsdp_address (0: scan the BIOS area),
// with bsp_apic_id as the BSP's own id; messages go to log, one line each
// ending in a line feed. Always ends with "Dorvani: ACPI parsed ({} CPUs)".
[[nodiscard]] AcpiInfo parse(uint64_t rsdp_address, uint32_t bsp_apic_id, const Memory& memory,
                             lib::Sink log);

}  // namespace kernel::acpi
