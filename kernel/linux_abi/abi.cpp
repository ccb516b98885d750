/*
 * Converts the kernel's records, times and signal masks to and from their Linux forms with plain
 * arithmetic and byte copies.
 */
#include "kernel/linux_abi/abi.h"

namespace kernel::linux_abi {

void to_linux_stat(const fd::StatRecord& record, void* out) {
  auto* bytes = static_cast<uint8_t*>(out);
  const auto* in = reinterpret_cast<const uint8_t*>(&record);
  for (uint64_t i = 0; i < sizeof record; ++i) bytes[i] = in[i];
  for (uint64_t i = sizeof record; i < kStatSize; ++i) bytes[i] = 0;
}

// 19 header bytes, the name and its NUL, rounded up to a multiple of 8: a 1-byte name gives 24, a
// 5-byte name 32.
uint64_t dirent_size(uint64_t name_length) { return (19 + name_length + 1 + 7) & ~uint64_t{7}; }

void write_dirent(void* out, uint64_t ino, uint64_t next_offset, uint8_t type, const char* name,
                  uint64_t name_length) {
  auto* p = static_cast<uint8_t*>(out);
  uint64_t size = dirent_size(name_length);
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(ino >> (8 * i));
    p[8 + i] = static_cast<uint8_t>(next_offset >> (8 * i));
  }
  p[16] = static_cast<uint8_t>(size);
  p[17] = static_cast<uint8_t>(size >> 8);
  p[18] = type;
  for (uint64_t i = 0; i < name_length; ++i) p[19 + i] = static_cast<uint8_t>(name[i]);
  // Covers the NUL and the padding, so no stale bytes stay in the record.
  for (uint64_t i = 19 + name_length; i < size; ++i) p[i] = 0;
}

bool to_ns(const Timespec& t, uint64_t* ns) {
  if (t.sec < 0 || t.nsec < 0 || t.nsec >= 1'000'000'000) return false;
  auto sec = static_cast<uint64_t>(t.sec);
  // The bound leaves room for the largest nsec, so neither the product nor the sum can wrap.
  if (sec > (UINT64_MAX - 999'999'999) / 1'000'000'000) {
    *ns = UINT64_MAX;
  } else {
    *ns = sec * 1'000'000'000 + static_cast<uint64_t>(t.nsec);
  }
  return true;
}

Timespec from_ns(uint64_t ns) {
  return Timespec{static_cast<int64_t>(ns / 1'000'000'000), static_cast<int64_t>(ns % 1'000'000'000)};
}

// The mask drops signals above 31 before the shift; signal 1 moves from bit 0 to bit 1.
uint64_t kernel_signal_bits(uint64_t linux_set) { return (linux_set & 0x7FFFFFFF) << 1; }

uint64_t linux_signal_bits(uint64_t kernel_mask) { return (kernel_mask >> 1) & 0x7FFFFFFF; }

}  // namespace kernel::linux_abi
