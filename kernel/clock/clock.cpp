/*
 * Converts TSC ticks into monotonic, uptime and wall time, and does the arithmetic behind
 * calibration and the CMOS clock. The readers share the global state, whose rate must be set
 * before they return anything but 0. choose_tsc_source tries the CPUID values in turn and falls
 * back to the brand string; a zero rate sends the caller to the PIT measurement, which
 * tsc_hz_from_pit converts.
 */
#include "kernel/clock/clock.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/lib/utf8.h"

namespace kernel::clock {

ClockState state;

namespace {
constexpr uint64_t kNsPerSecond = 1'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at least one, without overflow.
bool parse_digits(const char* s, size_t n, uint64_t* value) {
  if (n > 0 && s[0] == '+') {
    ++s;
    --n;
  }
  if (n == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[i])) return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying: v * 10 + d fits exactly when v is at most (max - d) / 10.
    if (v > (~uint64_t{0} - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

bool mul_checked(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Length of the Unicode white space that ends text[0, end), 0 when none.
size_t white_space_before(const char* text, size_t end) {
  auto at = [&](size_t back) { return static_cast<unsigned char>(text[end - back]); };
  if (end >= 1) {
    unsigned char c = at(1);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  }
  if (end >= 2 && at(2) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (end >= 3) {
    unsigned char a = at(3), b = at(2), c = at(1);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;  // U+1680
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F. The first range needs no lower bound on
    // c, as a continuation byte in valid UTF-8 is at least 0x80.
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The first occurrence of needle (3 bytes) in text, or length.
size_t find3(const char* text, size_t length, const char* needle) {
  // Written as i + 3 because length - 3 would wrap for a text shorter than the needle.
  for (size_t i = 0; i + 3 <= length; ++i) {
    if (text[i] == needle[0] && text[i + 1] == needle[1] && text[i + 2] == needle[2]) return i;
  }
  return length;
}
}  // namespace

uint64_t monotonic_ns_at(const ClockState& s, uint64_t tsc) {
  if (s.tsc_hz == 0) return 0;
  uint64_t d = tsc - s.tsc_at_boot;
  // Whole seconds and the remainder are converted apart, since d * 10^9 would soon overflow 64
  // bits. At 3 GHz, 4.5 × 10^9 ticks give 1 s plus 1.5 × 10^9 left over, or 500,000,000 ns.
  return (d / s.tsc_hz) * kNsPerSecond + arch::x86_64::mul_div(d % s.tsc_hz, kNsPerSecond, s.tsc_hz);
}

// Whole milliseconds of the monotonic clock, so that a deadline in ms
// reached on this clock has also passed on the other.
uint64_t uptime_ms_at(const ClockState& s, uint64_t tsc) { return monotonic_ns_at(s, tsc) / 1'000'000; }

#ifndef DORVANI_HOSTED
uint64_t uptime_ms() { return uptime_ms_at(state, arch::x86_64::rdtsc()); }
uint64_t monotonic_ns() { return monotonic_ns_at(state, arch::x86_64::rdtsc()); }
// Without a usable CMOS time the base is 0, so this counts up from 1970.
uint64_t wall_ns() { return state.boot_wall_ns + monotonic_ns(); }
#endif

bool parse_brand_frequency(const char* text, size_t length, size_t unit_position, uint64_t unit,
                           uint64_t* hz) {
  if (unit_position > length) return false;
  size_t end = unit_position;
  for (size_t w; (w = white_space_before(text, end)) != 0;) end -= w;
  size_t start = end;
  while (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == '.')) --start;
  const char* number = text + start;
  size_t n = end - start;
  size_t dot = 0;
  while (dot < n && number[dot] != '.') ++dot;
  uint64_t integer, result;
  if (dot == n) {
    if (!parse_digits(number, n, &integer) || !mul_checked(unit, integer, &result)) return false;
    *hz = result;
    return true;
  }
  // "2.40" before GHz gives integer 2, fraction 40 and divisor 100: 2 × 10^9 + 40 × 10^9 / 100 =
  // 2.4 × 10^9. A second dot lands in the fraction and fails its digit check.
  uint64_t fraction, scaled_integer, scaled_fraction;
  size_t k = n - dot - 1;
  if (!parse_digits(number, dot, &integer) || !parse_digits(number + dot + 1, k, &fraction)) return false;
  uint64_t divisor = 1;
  for (size_t i = 0; i < k; ++i) {
    if (!mul_checked(divisor, 10, &divisor)) return false;
  }
  if (!mul_checked(unit, integer, &scaled_integer) || !mul_checked(unit, fraction, &scaled_fraction))
    return false;
  if (__builtin_add_overflow(scaled_integer, scaled_fraction / divisor, &result)) return false;
  *hz = result;
  return true;
}

TscChoice choose_tsc_source(const CpuTiming& cpu) {
  if (cpu.max_basic_leaf >= 0x15 && cpu.leaf15_eax != 0 && cpu.leaf15_ebx != 0 && cpu.leaf15_ecx != 0) {
    // Widened to 64 bits before multiplying: 24,000,000 × 176 / 2 = 2,112,000,000. A quotient of 0
    // falls through to the next source.
    uint64_t hz = uint64_t{cpu.leaf15_ecx} * cpu.leaf15_ebx / cpu.leaf15_eax;
    if (hz != 0) return {hz, "CPUID 0x15 (TSC/crystal ratio)"};
  }
  if (cpu.max_basic_leaf >= 0x16 && cpu.leaf16_eax != 0) {
    return {uint64_t{cpu.leaf16_eax} * 1'000'000, "CPUID 0x16 (base frequency)"};
  }
  if (cpu.hypervisor_timing && cpu.leaf40000010_eax != 0) {
    return {uint64_t{cpu.leaf40000010_eax} * 1000, "CPUID 0x40000010 (KVM pvclock)"};
  }
  if (cpu.max_extended_leaf >= 0x80000004) {
    // The bound covers a brand that fills its array without a NUL.
    size_t n = 0;
    while (n < sizeof cpu.brand && cpu.brand[n] != 0) ++n;
    if (lib::valid_utf8(cpu.brand, n)) {
      uint64_t hz = 0;
      // GHz takes precedence; once it is found, a failed parse does not go on to try MHz.
      size_t ghz = find3(cpu.brand, n, "GHz");
      bool parsed = ghz < n
                        ? parse_brand_frequency(cpu.brand, n, ghz, 1'000'000'000, &hz)
                        : find3(cpu.brand, n, "MHz") < n &&
                              parse_brand_frequency(cpu.brand, n, find3(cpu.brand, n, "MHz"), 1'000'000, &hz);
      if (parsed && hz != 0) return {hz, "brand string"};
    }
  }
  return {0, "PIT channel 2"};
}

// The countdown lasts kPitCount / kPitHz seconds, about 55 ms. A delta of 0 yields 0, on which
// calibrate_tsc takes its fallback.
uint64_t tsc_hz_from_pit(uint64_t tsc_delta) { return arch::x86_64::mul_div(tsc_delta, kPitHz, kPitCount); }

RtcTime decode_rtc(const RtcRegisters& r) {
  // BCD holds one decimal digit in each half byte: 0x59 is 5 × 10 + 9 = 59.
  auto bcd = [&](uint8_t v) -> uint64_t { return r.binary ? v : uint64_t((v >> 4) * 10 + (v & 0x0F)); };
  RtcTime t{};
  t.second = bcd(r.second);
  t.minute = bcd(r.minute);
  t.hour = r.binary ? r.hour : uint64_t((r.hour & 0x80) | (((r.hour >> 4) & 0x07) * 10 + (r.hour & 0x0F)));
  t.day = bcd(r.day);
  t.month = bcd(r.month);
  uint64_t century = bcd(r.century);
  // A century of 0 counts as absent and places the year in the 2000s.
  t.year = century != 0 ? century * 100 + bcd(r.year) : 2000 + bcd(r.year);
  // The 1970 bound also keeps the unsigned year subtraction below from wrapping.
  t.valid = t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.year >= 1970;
  if (!t.valid) return t;
  static constexpr uint64_t kMonthStart[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  auto leaps = [](uint64_t y) { return y / 4 - y / 100 + y / 400; };
  // January and February come before their own year's leap day, so they count leap years up to the
  // year before. For 2000-03-01: 30 × 365 + (485 - 477) + 59 = 11,017 days.
  uint64_t leap_year = t.month <= 2 ? t.year - 1 : t.year;
  uint64_t days =
      (t.year - 1970) * 365 + (leaps(leap_year) - leaps(1969)) + kMonthStart[t.month - 1] + t.day - 1;
  t.wall_ns = (days * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * kNsPerSecond;
  return t;
}

}  // namespace kernel::clock
