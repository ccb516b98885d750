/*
 * Reads the raw timing sources of the machine: CPUID leaves, a TSC count over one PIT run, and the
 * CMOS clock. Values go out unconverted, and both hardware waits are bounded by a poll count, so
 * absent devices give a failure result instead of a hang.
 */
#include "kernel/arch/x86_64/timekeeping.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::arch::x86_64 {

namespace {
// Index and data are two separate port accesses, so nothing else may select a CMOS register
// between them.
uint8_t cmos(uint8_t index) {
  outb(0x70, index);
  return inb(0x71);
}

// An update takes under 2 ms; a port that reads "updating" for ever (no
// CMOS at all reads 0xFF) must not hang the boot.
constexpr uint32_t kUpdatePolls = 10'000'000;
constexpr uint32_t kSettleReadings = 100;

bool read_cmos_once(RtcRegisters* r) {
  uint32_t polls = 0;
  while (cmos(0x0A) & 0x80) {
    if (++polls == kUpdatePolls) return false;
    pause();
  }
  *r =
      RtcRegisters{cmos(0x00), cmos(0x02), cmos(0x04), cmos(0x07), cmos(0x08), cmos(0x09), cmos(0x32), false};
  return true;
}

bool same(const RtcRegisters& a, const RtcRegisters& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year && a.century == b.century;
}
}  // namespace

CpuTiming read_cpu_timing() {
  CpuTiming t;
  t.max_basic_leaf = cpuid(0).eax;
  // Leaves above the reported maximum are not queried; their fields keep the default 0.
  if (t.max_basic_leaf >= 0x15) {
    CpuidResult r = cpuid(0x15);
    t.leaf15_eax = r.eax;
    t.leaf15_ebx = r.ebx;
    t.leaf15_ecx = r.ecx;
  }
  if (t.max_basic_leaf >= 0x16) t.leaf16_eax = cpuid(0x16).eax;
  // Without a hypervisor announcing the timing leaf, CPUID answers that
  // leaf with some other leaf's values; they must not pass for a frequency.
  bool hypervisor = (cpuid(1).ecx & (1u << 31)) != 0;
  if (hypervisor && cpuid(0x40000000).eax >= 0x40000010) {
    t.hypervisor_timing = true;
    t.leaf40000010_eax = cpuid(0x40000010).eax;
  }
  t.max_extended_leaf = cpuid(0x80000000).eax;
  if (t.max_extended_leaf >= 0x80000004) {
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidResult r = cpuid(0x80000002 + i);
      uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
      for (uint32_t w = 0; w < 4; ++w) {
        // Registers hold the text lowest byte first: i = 1, w = 2, b = 3 lands at 16 + 8 + 3 = 27.
        for (uint32_t b = 0; b < 4; ++b) t.brand[i * 16 + w * 4 + b] = static_cast<char>(words[w] >> (8 * b));
      }
    }
  }
  return t;
}

uint64_t pit_tsc_ticks() {
  uint8_t saved = inb(0x61);
  // Opens the gate of channel 2 (bit 0) and keeps the speaker off (bit 1).
  outb(0x61, static_cast<uint8_t>((saved & 0xFC) | 1));
  // Channel 2, low byte then high byte, mode 0: the output, read back as bit 5 of port 0x61, rises
  // when the count runs out.
  outb(0x43, 0xB0);
  outb(0x42, 0xFF);
  outb(0x42, 0xFF);
  uint8_t gate = inb(0x61);
  // The gate is dropped and raised again right before the first TSC reading.
  outb(0x61, static_cast<uint8_t>(gate & ~1));
  outb(0x61, static_cast<uint8_t>(gate | 1));
  uint64_t start = rdtsc();
  bool rose = false;
  for (uint32_t polls = 0; polls < 1'000'000'000; ++polls) {
    if (inb(0x61) & 0x20) {
      rose = true;
      break;
    }
  }
  uint64_t end = rdtsc();
  outb(0x61, saved);
  return rose ? end - start : 0;
}

bool tsc_not_invariant(const CpuTiming& timing) {
  return timing.max_extended_leaf > 0x80000006 && (cpuid(0x80000007).edx & (1u << 8)) == 0;
}

bool read_cmos_clock(RtcRegisters* out) {
  RtcRegisters previous, next;
  bool settled = false;
  if (read_cmos_once(&previous)) {
    for (uint32_t i = 0; i < kSettleReadings && read_cmos_once(&next); ++i) {
      // Equal neighbours rule out a reading torn by an update that began after the busy check.
      if (same(previous, next)) {
        settled = true;
        break;
      }
      previous = next;
    }
  }
  previous.binary = (cmos(0x0B) & 0x04) != 0;
  *out = previous;
  return settled;
}

}  // namespace kernel::arch::x86_64
