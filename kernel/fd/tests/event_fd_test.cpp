/*
 * Checks the counter behind an eventfd: writes add to it, a read takes the whole count, and poll
 * and the event sequence follow its state. The tests go through two helpers that pass one 8-byte
 * value, except where the buffer's length or byte order is the point.
 */
#include "kernel/fd/event_fd.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kernel::fd::tests::event_fd_test {
namespace {

int64_t write_value(EventFdObject& counter, uint64_t value) { return counter.write(&value, sizeof value); }

uint64_t read_value(EventFdObject& counter, int64_t* result) {
  // Starts as all ones, so a read that stores nothing cannot pass for a count of 0.
  uint64_t value = ~uint64_t{0};
  *result = counter.read(&value, sizeof value);
  return value;
}

TEST(EventFd, ReadTakesTheCountAndLeavesZero) {
  EventFdObject counter(5);
  EXPECT_EQ(counter.poll(kPOLLIN), kPOLLIN);
  int64_t result;
  EXPECT_EQ(read_value(counter, &result), 5u);
  EXPECT_EQ(result, 8);
  // Empty: still 8 bytes, holding 0; never a wait.
  EXPECT_EQ(read_value(counter, &result), 0u);
  EXPECT_EQ(result, 8);
  EXPECT_EQ(counter.poll(kPOLLIN), 0);
  EXPECT_EQ(counter.poll(kPOLLIN | kPOLLOUT), kPOLLOUT);
}

TEST(EventFd, WritesAddUpAndOverflowIsRefusedUnchanged) {
  EventFdObject counter(1);
  EXPECT_EQ(write_value(counter, 2), 8);
  EXPECT_EQ(counter.value(), 3u);
  // 3 + UINT64_MAX would wrap, so the write is refused and the count stays 3. Adding UINT64_MAX -
  // 3 lands exactly on UINT64_MAX, which is still accepted.
  EXPECT_EQ(write_value(counter, UINT64_MAX), -kEAGAIN);
  EXPECT_EQ(counter.value(), 3u);
  EXPECT_EQ(write_value(counter, UINT64_MAX - 3), 8);
  EXPECT_EQ(counter.value(), UINT64_MAX);
}

TEST(EventFd, BuffersShorterThanEightBytesAreRefused) {
  EventFdObject counter(9);
  uint8_t bytes[7] = {1};
  EXPECT_EQ(counter.read(bytes, 7), -kEINVAL);
  EXPECT_EQ(counter.write(bytes, 7), -kEINVAL);
  EXPECT_EQ(counter.value(), 9u);
}

TEST(EventFd, TheValueIsLittleEndianAndEveryChangeMovesTheSequence) {
  EventFdObject counter(0);
  uint8_t bytes[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
  uint64_t before = counter.event_sequence();
  EXPECT_EQ(counter.write(bytes, 8), 8);
  EXPECT_EQ(counter.value(), 0x8000000000000201u);
  EXPECT_GT(counter.event_sequence(), before);
  uint8_t out[8];
  EXPECT_EQ(counter.read(out, 8), 8);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
}

}  // namespace
}  // namespace kernel::fd::tests::event_fd_test
