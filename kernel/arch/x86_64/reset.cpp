#include "kernel/arch/x86_64/reset.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::arch::x86_64 {

std::atomic<uint8_t> halt_flag{0};
uint16_t power_off_port = 0;

void power_off_or_reset() {
  if (power_off_port != 0) outb(power_off_port, 0x34);  // sleep type 5 with the enable bit
  outb(0x64, 0xFE);
  halt_forever();
}

void reset_machine() {
  // This core's own timer would otherwise see the halt flag and stop it here.
  disable_interrupts();
  halt_flag.store(1, std::memory_order_relaxed);
  for (uint32_t i = 0; i < 5'000'000; ++i) pause();
  power_off_or_reset();
}

}  // namespace kernel::arch::x86_64
