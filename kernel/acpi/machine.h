#pragma once
// What the boot learned from ACPI, and the power button it found.

#include "kernel/acpi/tables.h"

namespace kernel::acpi {

// Written once by discover, during boot, before any reader runs.
extern AcpiInfo machine;

// Boot: reads the tables (rsdp_address from the start info, 0 to scan) and
// hands the I/O APIC base and the power-off port to the interrupt and reset
// code.
void discover(uint64_t rsdp_address);

// Boot, after the I/O APIC entries are masked: routes the generic event
// device's interrupt to the power-button vector when the device is known.
void route_power_button();

// The power-button interrupt: the program is asked to end (SIGTERM), once.
void power_button_interrupt();

}  // namespace kernel::acpi
