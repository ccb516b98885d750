#include "kernel/arch/x86_64/timekeeping.h"

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/clock/clock.h"
#include "kernel/logging/kprint.h"

namespace kernel::arch::x86_64 {

namespace {
clock::CpuTiming read_cpu_timing() {
  clock::CpuTiming t;
  t.max_basic_leaf = cpuid(0).eax;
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
        for (uint32_t b = 0; b < 4; ++b) t.brand[i * 16 + w * 4 + b] = static_cast<char>(words[w] >> (8 * b));
      }
    }
  }
  return t;
}

// Counts TSC ticks while PIT channel 2 runs down 65,535 counts; 0 when its
// output never rose.
uint64_t measure_with_pit() {
  uint8_t saved = inb(0x61);
  outb(0x61, static_cast<uint8_t>((saved & 0xFC) | 1));
  outb(0x43, 0xB0);
  outb(0x42, 0xFF);
  outb(0x42, 0xFF);
  uint8_t gate = inb(0x61);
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
  return rose ? clock::tsc_hz_from_pit(end - start) : 0;
}

uint8_t cmos(uint8_t index) {
  outb(0x70, index);
  return inb(0x71);
}

// An update takes under 2 ms; a port that reads "updating" for ever (no
// CMOS at all reads 0xFF) must not hang the boot.
constexpr uint32_t kUpdatePolls = 10'000'000;
constexpr uint32_t kSettleReadings = 100;

bool read_cmos_once(clock::RtcRegisters* r) {
  uint32_t polls = 0;
  while (cmos(0x0A) & 0x80) {
    if (++polls == kUpdatePolls) return false;
    pause();
  }
  *r = clock::RtcRegisters{cmos(0x00), cmos(0x02), cmos(0x04), cmos(0x07),
                           cmos(0x08), cmos(0x09), cmos(0x32), false};
  return true;
}

bool same(const clock::RtcRegisters& a, const clock::RtcRegisters& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year && a.century == b.century;
}
}  // namespace

void calibrate_tsc() {
  clock::CpuTiming timing = read_cpu_timing();
  clock::TscChoice choice = clock::choose_tsc_source(timing);
  if (choice.hz == 0) {
    choice.hz = measure_with_pit();
    if (choice.hz == 0) {
      serial_write_raw("WARNING: TSC calibration timed out, using 1 GHz fallback\n");
      choice.hz = clock::kFallbackTscHz;
    }
  }
  clock::state.tsc_hz = choice.hz;
  clock::state.tsc_at_boot = rdtsc();
  tsc_deadline_mode = (cpuid(1).ecx & (1u << 24)) != 0;
  if (timing.max_extended_leaf > 0x80000006 && (cpuid(0x80000007).edx & (1u << 8)) == 0) {
    serial_write_raw("WARNING: TSC is not invariant \xe2\x80\x94 timekeeping may drift\n");
  }
  logging::kprint("Dorvani: TSC calibrated ({} MHz) via {}\n", choice.hz / 1'000'000, choice.source);
}

void read_wall_clock() {
  clock::RtcRegisters previous, next;
  bool settled = false;
  if (read_cmos_once(&previous)) {
    for (uint32_t i = 0; i < kSettleReadings && read_cmos_once(&next); ++i) {
      if (same(previous, next)) {
        settled = true;
        break;
      }
      previous = next;
    }
  }
  previous.binary = (cmos(0x0B) & 0x04) != 0;
  clock::RtcTime t = settled ? clock::decode_rtc(previous) : clock::RtcTime{};
  if (!t.valid) {
    logging::kprint("RTC: not available (CMOS not emulated)\n");
    return;
  }
  clock::state.boot_wall_ns = t.wall_ns;
  logging::kprint("RTC: {}-{}-{} {}:{}:{} UTC\n", t.year, lib::Pad2{t.month}, lib::Pad2{t.day},
                  lib::Pad2{t.hour}, lib::Pad2{t.minute}, lib::Pad2{t.second});
}

}  // namespace kernel::arch::x86_64
