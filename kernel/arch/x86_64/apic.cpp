/*
 * Brings up the interrupt hardware at boot, then offers end of interrupt, IPIs and a 1 ms timer.
 * setup_interrupt_controllers sets tsc_deadline_mode before it calls lapic_timer_start, which
 * reads it to choose between a TSC deadline and a calibrated periodic count. Local APIC registers
 * are plain memory words, but the I/O APIC has an index and a data register, so no other access
 * may come between the two.
 */
#include "kernel/arch/x86_64/apic.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::arch::x86_64 {

bool tsc_deadline_mode = false;
uint64_t io_apic_base = kDefaultIoApicBase;

namespace {
constexpr uint64_t kId = 0x20;
constexpr uint64_t kEoi = 0xB0;
constexpr uint64_t kSpurious = 0xF0;
constexpr uint64_t kEsr = 0x280;
constexpr uint64_t kIcrLow = 0x300;
constexpr uint64_t kIcrHigh = 0x310;
constexpr uint64_t kLvtTimer = 0x320;
constexpr uint64_t kLvtError = 0x370;
constexpr uint64_t kInitialCount = 0x380;
constexpr uint64_t kCurrentCount = 0x390;
constexpr uint64_t kDivide = 0x3E0;

uint32_t lapic_read(uint64_t reg) { return mmio_read32(kLapicBase + reg); }
void lapic_write(uint64_t reg, uint32_t v) { mmio_write32(kLapicBase + reg, v); }

uint32_t io_apic_read(uint32_t reg) {
  mmio_write32(io_apic_base, reg);
  return mmio_read32(io_apic_base + 0x10);
}
void io_apic_write(uint32_t reg, uint32_t v) {
  mmio_write32(io_apic_base, reg);
  mmio_write32(io_apic_base + 0x10, v);
}

// 0x1FF sets the software-enable bit (8) and spurious vector 0xFF. This comes first because a
// software-disabled APIC keeps its LVT entries masked.
void enable_local_apic() {
  lapic_write(kSpurious, lapic_read(kSpurious) | 0x1FF);
  lapic_write(kLvtError, kVectorLapicError);
  lapic_write(kEsr, 0);
}

// Initialization clears the PICs' masks, so both are read first and put back last. The steps move
// IRQs 0-15 to vectors 0x20-0x2F, clear of the processor's exceptions.
void pic_init() {
  uint8_t mask1 = inb(0x21);
  uint8_t mask2 = inb(0xA1);
  const uint8_t steps[4][2] = {{0x11, 0x11}, {0x20, 0x28}, {4, 2}, {0x01, 0x01}};
  outb(0x20, steps[0][0]);
  io_delay();
  outb(0xA0, steps[0][1]);
  io_delay();
  for (int i = 1; i < 4; ++i) {
    outb(0x21, steps[i][0]);
    io_delay();
    outb(0xA1, steps[i][1]);
    io_delay();
  }
  outb(0x21, mask1);
  outb(0xA1, mask2);
}

void io_apic_route(uint32_t entry, uint8_t vector, uint32_t destination, bool masked) {
  // The destination goes in first, since the low word may unmask the entry.
  io_apic_write(0x11 + 2 * entry, destination << 24);
  io_apic_write(0x10 + 2 * entry, vector | (masked ? 0x10000u : 0u));
}
}  // namespace

void io_apic_set_entry(uint32_t entry, uint32_t low, uint32_t high) {
  io_apic_write(0x11 + 2 * entry, high);
  io_apic_write(0x10 + 2 * entry, low);
}

uint32_t lapic_id() { return lapic_read(kId) >> 24; }
void lapic_eoi() { lapic_write(kEoi, 0); }

void send_ipi(uint32_t destination, uint8_t vector) { send_ipi_command(destination, vector); }

void send_ipi_command(uint32_t destination, uint32_t command) {
  // Writing the low word sends the command, so the destination must already be in the high word.
  lapic_write(kIcrHigh, destination << 24);
  lapic_write(kIcrLow, command);
  while ((lapic_read(kIcrLow) & (1u << 12)) != 0) pause();
}

void setup_interrupt_controllers(uint64_t tsc_hz) {
  tsc_deadline_mode = (cpuid(1).ecx & (1u << 24)) != 0;
  pic_init();
  enable_local_apic();
  // Bits 16-23 hold the highest entry's index, not the count, hence <= below: 23 means 24 entries.
  uint32_t highest = (io_apic_read(1) >> 16) & 0xFF;
  for (uint32_t n = 0; n <= highest; ++n) io_apic_write(0x10 + 2 * n, 0x10000);
  io_apic_route(0, kVectorLegacyTimer, 0, false);
  io_apic_route(2, kVectorLegacyTimer, 0, false);
  outb(0x43, 0x34);  // PIT channel 0, mode 2, reload 1193: about 1 kHz
  outb(0x40, 0xA9);
  outb(0x40, 0x04);
  outb(0x21, 0xFF);
  outb(0xA1, 0xFF);
  lapic_timer_start(tsc_hz);
  // The legacy route stays masked; its vector keeps a handler.
  io_apic_route(0, kVectorLegacyTimer, 0, true);
  io_apic_route(2, kVectorLegacyTimer, 0, true);
}

void lapic_timer_start(uint64_t tsc_hz) {
  enable_local_apic();
  uint64_t hz = tsc_hz;
  if (hz == 0) return;
  if (tsc_deadline_mode) {
    // Deadline mode must be selected first: in other modes a write to the deadline MSR is ignored.
    lapic_write(kLvtTimer, 0x40000 | kVectorTimer);
    wrmsr(kMsrTscDeadline, rdtsc() + hz / 1000);
    return;
  }
  lapic_write(kDivide, 3);  // divide by 16
  lapic_write(kLvtTimer, 0x10000);
  lapic_write(kInitialCount, 0xFFFFFFFF);
  uint64_t start = rdtsc();
  while (rdtsc() - start < hz / 100) pause();
  uint32_t current = lapic_read(kCurrentCount);
  // At 0xFFFFFFF5 ten ticks have passed and per_ms is 1; with fewer it would be 0, and an initial
  // count of 0 stops the timer.
  if (current > 0xFFFFFFF5) return;  // the timer barely moved: leave it masked
  uint32_t per_ms = (0xFFFFFFFF - current) / 10;
  // Periodic mode is set before the count, because writing the count starts the timer.
  lapic_write(kLvtTimer, 0x20000 | kVectorTimer);
  lapic_write(kInitialCount, per_ms);
}

}  // namespace kernel::arch::x86_64
