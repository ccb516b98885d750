#pragma once
// The interrupt controllers: legacy PICs (remapped, then masked), the local
// APIC of each processor and the I/O APIC, and the LAPIC timer.

#include <cstdint>

namespace kernel::arch::x86_64 {

constexpr uint64_t kLapicBase = 0xFEE00000;
constexpr uint64_t kDefaultIoApicBase = 0xFEC00000;

constexpr uint8_t kVectorLegacyTimer = 0x20;
constexpr uint8_t kVectorTimer = 0x21;
constexpr uint8_t kVectorReschedule = 0x22;
constexpr uint8_t kVectorTlbShootdown = 0x23;
constexpr uint8_t kVectorLapicError = 0x24;
constexpr uint8_t kVectorPowerButton = 0x25;

// Set once at boot (setup_interrupt_controllers) when the processor has the
// TSC-deadline timer.
extern bool tsc_deadline_mode;
// The I/O APIC's base; the MADT may move it.
extern uint64_t io_apic_base;

[[nodiscard]] uint32_t lapic_id();
void lapic_eoi();
// Fixed delivery of vector to the processor with APIC id destination;
// returns once the delivery is no longer pending.
void send_ipi(uint32_t destination, uint8_t vector);

// Writes an interrupt command (ICR low word, e.g. INIT 0x4500) for the
// processor with APIC id destination; returns once it is no longer pending.
void send_ipi_command(uint32_t destination, uint32_t command);

// Writes I/O APIC redirection entry n: low word (vector, delivery,
// polarity, trigger, mask) and high word (destination in bits 24-31).
void io_apic_set_entry(uint32_t entry, uint32_t low, uint32_t high);

// Boot: PICs remapped and masked, the BSP's local APIC enabled, every I/O
// APIC entry masked, the PIT at 1 kHz, then the LAPIC timer.
void setup_interrupt_controllers(uint64_t tsc_hz);
// Every processor: enables its local APIC and starts its timer (1 ms; in
// TSC-deadline mode the handler re-arms). No timer without a TSC frequency
// (tsc_hz 0).
void lapic_timer_start(uint64_t tsc_hz);

}  // namespace kernel::arch::x86_64
