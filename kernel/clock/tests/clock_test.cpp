#include "kernel/clock/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kernel::clock::tests::clock_test {
namespace {

TEST(Clock, EveryClockReadsZeroBeforeCalibration) {
  ClockState s;
  EXPECT_EQ(uptime_ms_at(s, 123'456'789), 0u);
  EXPECT_EQ(monotonic_ns_at(s, 123'456'789), 0u);
}

TEST(Clock, UptimeAndMonotonicArithmetic) {
  ClockState s{3'000'000'000, 1000, 0};
  EXPECT_EQ(uptime_ms_at(s, 1000 + 4'500'000'000), 1500u);
  EXPECT_EQ(monotonic_ns_at(s, 1000 + 4'500'000'001), 1'500'000'000u);  // a third of a ns is below resolution
  // Years of uptime: the remainder's product needs 128 bits and stays exact.
  uint64_t ticks = uint64_t{3'000'000'000} * 86400 * 365 * 10 + 2'999'999'999;
  EXPECT_EQ(monotonic_ns_at(s, 1000 + ticks), uint64_t{86400} * 365 * 10 * 1'000'000'000 + 999'999'999);
  ClockState slow{500, 0, 0};  // below 1 kHz the ms formula multiplies first
  EXPECT_EQ(uptime_ms_at(slow, 250), 500u);
}

// The sleepers compare deadlines in whole ms of uptime: uptime must never
// run ahead of the monotonic clock, or a deadline would fire early. A
// frequency that is no whole number of kHz showed it (the ms clock divided
// by the truncated kHz and gained 1 ms in about an hour).
TEST(Clock, UptimeIsWholeMillisecondsOfMonotonic) {
  ClockState s{2'098'123'456, 77, 0};
  for (uint64_t ticks : {uint64_t{0}, uint64_t{2'098'123}, uint64_t{2'098'124},
                         uint64_t{2'098'123'456} * 3600, uint64_t{2'098'123'456} * 3600 * 24 * 30 + 12345}) {
    EXPECT_EQ(uptime_ms_at(s, 77 + ticks), monotonic_ns_at(s, 77 + ticks) / 1'000'000) << ticks;
  }
}

TEST(Clock, BrandStringFrequency) {
  struct Case {
    const char* text;
    const char* unit;
    uint64_t unit_hz;
    bool ok;
    uint64_t hz;
  } cases[] = {
      {"Intel(R) Xeon(R) CPU @ 2.40GHz", "GHz", 1'000'000'000, true, 2'400'000'000},
      {"Some CPU 3.60GHz", "GHz", 1'000'000'000, true, 3'600'000'000},
      {"Old CPU 3400MHz", "MHz", 1'000'000, true, 3'400'000'000},
      {"Spaced 2.5 \xc2\xa0GHz", "GHz", 1'000'000'000, true, 2'500'000'000},
      {"Three 3.333GHz", "GHz", 1'000'000'000, true, 3'333'000'000},
      {"No number GHz", "GHz", 1'000'000'000, false, 0},
      {"Two dots 1.2.3GHz", "GHz", 1'000'000'000, false, 0},
      {"Dot only .GHz", "GHz", 1'000'000'000, false, 0},
      {"Huge 99999999999GHz", "GHz", 1'000'000'000, false, 0},
  };
  for (const Case& c : cases) {
    size_t position = std::string(c.text).find(c.unit);
    uint64_t hz = 0;
    EXPECT_EQ(parse_brand_frequency(c.text, std::strlen(c.text), position, c.unit_hz, &hz), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hz, c.hz) << c.text;
    }
  }
}

CpuTiming with_brand(const char* brand) {
  CpuTiming t;
  t.max_extended_leaf = 0x80000008;
  std::strncpy(t.brand, brand, sizeof t.brand);
  return t;
}

TEST(Clock, TscSourceOrder) {
  CpuTiming leaf15;
  leaf15.max_basic_leaf = 0x16;
  leaf15.leaf15_eax = 2;
  leaf15.leaf15_ebx = 176;
  leaf15.leaf15_ecx = 24'000'000;
  leaf15.leaf16_eax = 2000;
  EXPECT_EQ(choose_tsc_source(leaf15).hz, 2'112'000'000u);
  EXPECT_STREQ(choose_tsc_source(leaf15).source, "CPUID 0x15 (TSC/crystal ratio)");

  CpuTiming no_crystal = leaf15;  // a zero crystal frequency falls through to leaf 0x16
  no_crystal.leaf15_ecx = 0;
  EXPECT_EQ(choose_tsc_source(no_crystal).hz, 2'000'000'000u);
  EXPECT_STREQ(choose_tsc_source(no_crystal).source, "CPUID 0x16 (base frequency)");

  CpuTiming low_leaf = leaf15;  // leaves above the highest basic leaf are not read
  low_leaf.max_basic_leaf = 0x14;
  EXPECT_EQ(choose_tsc_source(low_leaf).hz, 0u);

  CpuTiming hypervisor;
  hypervisor.hypervisor_timing = true;
  hypervisor.leaf40000010_eax = 2'500'000;
  EXPECT_EQ(choose_tsc_source(hypervisor).hz, 2'500'000'000u);
  hypervisor.hypervisor_timing = false;  // the leaf's answer without the hypervisor's word is not a frequency
  EXPECT_EQ(choose_tsc_source(hypervisor).hz, 0u);

  EXPECT_EQ(choose_tsc_source(with_brand("CPU @ 2.40GHz")).hz, 2'400'000'000u);
  EXPECT_EQ(choose_tsc_source(with_brand("CPU 3400MHz")).hz, 3'400'000'000u);
  TscChoice none = choose_tsc_source(with_brand("QEMU TCG CPU version 2.5+"));
  EXPECT_EQ(none.hz, 0u);
  EXPECT_STREQ(none.source, "PIT channel 2");
  EXPECT_EQ(choose_tsc_source(with_brand("Bad \xff 2.4GHz")).hz, 0u);  // not UTF-8
}

TEST(Clock, PitMeasurement) { EXPECT_EQ(tsc_hz_from_pit(65'535), 1'193'182u); }

TEST(Clock, CmosDecoding) {
  RtcTime t = decode_rtc(RtcRegisters{0x59, 0x30, 0x23, 0x31, 0x12, 0x26, 0x20, false});
  ASSERT_TRUE(t.valid);
  EXPECT_EQ(t.year, 2026u);
  EXPECT_EQ(t.month, 12u);
  EXPECT_EQ(t.hour, 23u);
  EXPECT_EQ(t.wall_ns, uint64_t{1798759859} * 1'000'000'000);  // 2026-12-31T23:30:59Z

  EXPECT_EQ(decode_rtc(RtcRegisters{0, 0, 0, 1, 1, 70, 19, true}).wall_ns, 0u);  // binary 1970-01-01
  EXPECT_EQ(decode_rtc(RtcRegisters{0, 0, 0, 0x29, 0x02, 0x24, 0, false}).wall_ns,
            uint64_t{1709164800} * 1'000'000'000);  // 2024-02-29 without a century register
  EXPECT_EQ(decode_rtc(RtcRegisters{0, 0, 0, 0x01, 0x03, 0x00, 0x20, false}).wall_ns,
            uint64_t{951868800} * 1'000'000'000);  // 2000-03-01, after a leap day of a century year

  EXPECT_FALSE(decode_rtc(RtcRegisters{0, 0, 0, 1, 0, 0x26, 0x20, false}).valid);  // month 0
  EXPECT_FALSE(decode_rtc(RtcRegisters{0, 0, 0, 0, 1, 0x26, 0x20, false}).valid);  // day 0
  EXPECT_FALSE(decode_rtc(RtcRegisters{0, 0, 0, 1, 1, 0x69, 0x19, false}).valid);  // 1969
}

}  // namespace
}  // namespace kernel::clock::tests::clock_test
