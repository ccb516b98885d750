/*
 * Checks the conversions between the kernel's records and Linux's binary forms: file status,
 * directory entries, times and signal sets. The two tests that write into raw buffers first fill
 * them with 0xEE, so a byte the conversion skipped or wrote past its end shows up. They then copy
 * fields out at fixed byte offsets, which pins the layout itself and not just a round trip.
 */
#include "kernel/linux_abi/abi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kernel::linux_abi::tests::abi_test {
namespace {

TEST(LinuxAbi, StatRecordsGrowByTheReservedTail) {
  fd::StatRecord record{};
  record.mode = 0100644;
  record.size = 123;
  record.ctime_nsec = 7;
  uint8_t out[kStatSize + 8];
  std::memset(out, 0xEE, sizeof out);
  to_linux_stat(record, out);
  uint32_t mode;
  int64_t size, ctime_nsec;
  std::memcpy(&mode, out + 24, 4);
  std::memcpy(&size, out + 48, 8);
  std::memcpy(&ctime_nsec, out + 112, 8);
  EXPECT_EQ(mode, 0100644u);
  EXPECT_EQ(size, 123);
  EXPECT_EQ(ctime_nsec, 7);
  // The fields end at byte 120. The rest up to kStatSize must be written as zeros, and the 0xEE
  // just behind it must survive.
  for (size_t i = 120; i < kStatSize; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[kStatSize], 0xEE);
}

TEST(LinuxAbi, DirectoryEntriesArePaddedToEightBytes) {
  // The name starts at byte 19 and takes a terminator: 19 + 4 + 1 = 24 fits exactly, while 19 + 5
  // + 1 = 25 rounds up to 32.
  EXPECT_EQ(dirent_size(0), 24u);
  EXPECT_EQ(dirent_size(4), 24u);
  EXPECT_EQ(dirent_size(5), 32u);
  uint8_t out[32];
  std::memset(out, 0xEE, sizeof out);
  write_dirent(out, 3, 4, kDtDir, "tmp42", 5);
  uint64_t ino, off;
  uint16_t reclen;
  std::memcpy(&ino, out, 8);
  std::memcpy(&off, out + 8, 8);
  std::memcpy(&reclen, out + 16, 2);
  EXPECT_EQ(ino, 3u);
  EXPECT_EQ(off, 4u);
  EXPECT_EQ(reclen, 32);
  EXPECT_EQ(out[18], kDtDir);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 19)), "tmp42");
  // Byte 24 is the terminator of "tmp42", and 25 to 31 are padding that must not keep old buffer
  // contents.
  for (size_t i = 24; i < 32; ++i) EXPECT_EQ(out[i], 0);
}

TEST(LinuxAbi, TimesAreCheckedAndSaturate) {
  // Nanoseconds must lie in 0 to 999'999'999 and seconds must not be negative. INT64_MAX seconds
  // is valid but does not fit in 64 bits of nanoseconds, so it clamps to UINT64_MAX instead of
  // wrapping to a short time.
  struct Case {
    Timespec t;
    bool valid;
    uint64_t ns;
  } cases[] = {
      {{0, 0}, true, 0},
      {{1, 999'999'999}, true, 1'999'999'999},
      {{-1, 0}, false, 0},
      {{0, -1}, false, 0},
      {{0, 1'000'000'000}, false, 0},
      {{INT64_MAX, 999'999'999}, true, UINT64_MAX},
  };
  for (const Case& c : cases) {
    uint64_t ns = 0;
    EXPECT_EQ(to_ns(c.t, &ns), c.valid) << c.t.sec << " " << c.t.nsec;
    if (c.valid) {
      EXPECT_EQ(ns, c.ns);
    }
  }
  Timespec t = from_ns(3'000'000'007);
  EXPECT_EQ(t.sec, 3);
  EXPECT_EQ(t.nsec, 7);
}

TEST(LinuxAbi, SignalSetsShiftByOneAndKeepOnlyTheFirst31) {
  // Linux keeps signal n in bit n - 1, the kernel in bit n: signal 2 moves from bit 1 to bit 2.
  // Signal 33 has no place in the kernel's set and is dropped.
  uint64_t sigint = uint64_t{1} << (2 - 1), sigterm = uint64_t{1} << (15 - 1), rt = uint64_t{1} << (33 - 1);
  EXPECT_EQ(kernel_signal_bits(sigint | sigterm | rt), (uint64_t{1} << 2) | (uint64_t{1} << 15));
  // Kernel bit 0 stands for no signal and vanishes, while bit 31, the highest one kept, becomes
  // bit 30.
  EXPECT_EQ(linux_signal_bits((uint64_t{1} << 2) | (uint64_t{1} << 31) | 1), sigint | (uint64_t{1} << 30));
  EXPECT_EQ(linux_signal_bits(kernel_signal_bits(0x7FFFFFFF)), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace kernel::linux_abi::tests::abi_test
