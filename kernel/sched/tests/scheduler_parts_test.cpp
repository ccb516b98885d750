// The scheduler's machine-independent parts: the ready ring, the sleepers
// and futex lists, stack sizes, core choice and signal selection.

#include <gtest/gtest.h>

#include <vector>

#include "kernel/sched/policy.h"
#include "kernel/sched/ring.h"
#include "kernel/sched/wait_lists.h"

namespace kernel::sched::tests::scheduler_parts_test {
namespace {

std::vector<uint32_t> contents(const Ring<uint32_t>& ring) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < ring.size(); ++i) out.push_back(ring.at(i));
  return out;
}

// A head moved off slot 0 is the hard case for a ring, since the live elements then wrap past the
// end and growth has to lay them out again from the front.
TEST(Ring, KeepsOrderAcrossGrowthAndWrap) {
  Ring<uint32_t> ring;
  for (uint32_t i = 1; i <= 3; ++i) ring.push_back(i);
  EXPECT_EQ(ring.capacity(), 4u);
  EXPECT_EQ(ring.pop_front(), 1u);
  EXPECT_EQ(ring.pop_front(), 2u);
  // The head has moved: the next pushes wrap, then the ring doubles.
  for (uint32_t i = 4; i <= 9; ++i) ring.push_back(i);
  // One element outlived the pops and six were pushed, so seven are live: too many for 4 slots,
  // and 8 hold them.
  EXPECT_EQ(ring.capacity(), 8u);
  EXPECT_EQ(contents(ring), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ring.back(), 9u);
  EXPECT_EQ(ring.pop_back(), 9u);
  // 5 sits in the middle, so its removal has to close the gap without disturbing the order on
  // either side.
  EXPECT_TRUE(ring.remove(5));
  EXPECT_FALSE(ring.remove(42));
  EXPECT_EQ(contents(ring), (std::vector<uint32_t>{3, 4, 6, 7, 8}));
}

TEST(SleeperList, WakesByDeadlineThenByArrival) {
  SleepNode nodes[5];
  const uint64_t deadlines[5] = {30, 10, 20, 10, 5};
  SleeperList list;
  // The insertions leave the list as nodes 4, 1, 3, 2, 0, with deadlines 5, 10, 10, 20, 30.
  for (int i = 0; i < 5; ++i) {
    nodes[i].deadline = deadlines[i];
    list.insert(&nodes[i]);
  }
  EXPECT_EQ(list.first_deadline(), 5u);
  EXPECT_TRUE(list.remove(&nodes[4]));
  // The second removal walks the list without finding the node, so its result tells a caller
  // whether it was the one that took the node off.
  EXPECT_FALSE(list.remove(&nodes[4]));
  EXPECT_FALSE(nodes[4].listed);
  // Node 4 is gone, so the earliest deadline left is 10: not due at 9, but due at exactly 10.
  EXPECT_EQ(list.pop_due(9), nullptr);
  // Two deadlines of the same millisecond come out in the order they came.
  EXPECT_EQ(list.pop_due(10), &nodes[1]);
  EXPECT_EQ(list.pop_due(10), &nodes[3]);
  EXPECT_EQ(list.pop_due(10), nullptr);
  // Both remaining deadlines have passed by 100, yet each call hands out one node, the earlier
  // first.
  EXPECT_EQ(list.pop_due(100), &nodes[2]);
  EXPECT_EQ(list.pop_due(100), &nodes[0]);
  EXPECT_TRUE(list.empty());
  // An empty list reports the largest value, so a caller comparing it with the clock needs no
  // special case.
  EXPECT_EQ(list.first_deadline(), UINT64_MAX);
}

TEST(FutexQueue, OldestWaiterOfTheAddressFirst) {
  FutexNode a1, b1, a2, a3;
  a1.address = a2.address = a3.address = 0x1000;
  b1.address = 0x2000;
  a1.bitset = a2.bitset = b1.bitset = 0xFFFFFFFF;
  // a3 shares a bit with the full mask but none with 0x1, which makes it the waiter that selective
  // wakes miss.
  a3.bitset = 0x2;
  FutexQueue queue;
  for (FutexNode* n : {&a1, &b1, &a2, &a3}) queue.append(n);
  EXPECT_EQ(queue.take_first(0x1000, 0xFFFFFFFF), &a1);
  EXPECT_FALSE(a1.listed);
  // A wake whose bit set misses a waiter's passes it by.
  EXPECT_EQ(queue.take_first(0x1000, 0x1), &a2);
  // Only a3 is left on 0x1000, and 0x2 & 0x1 is 0. has_waiter compares addresses alone, so it
  // still reports a3.
  EXPECT_EQ(queue.take_first(0x1000, 0x1), nullptr);
  EXPECT_TRUE(queue.has_waiter(0x1000));
  // a3 is the tail with b1 before it. If unlink left tail_ on a3, the next append would link its
  // node behind a detached one and no walk from the head would reach it.
  EXPECT_TRUE(queue.remove(&a3));
  EXPECT_FALSE(queue.has_waiter(0x1000));
  // The tail moved back correctly: a new waiter is found after b1.
  queue.append(&a1);
  EXPECT_EQ(queue.take_first(0x2000, 0xFFFFFFFF), &b1);
  EXPECT_EQ(queue.take_first(0x1000, 0xFFFFFFFF), &a1);
  EXPECT_EQ(queue.take_first(0x1000, 0xFFFFFFFF), nullptr);
}

TEST(FutexBucket, TopSixBitsOfTheGoldenProduct) {
  EXPECT_EQ(futex_bucket_of(0), 0u);
  // The top byte 0x9e is 10011110 in binary, so its upper six bits give bucket 39.
  EXPECT_EQ(futex_bucket_of(1), static_cast<uint32_t>(0x9e3779b97f4a7c15ULL >> 58));
  for (uint64_t a = 0x1000; a < 0x2000; a += 4) EXPECT_LT(futex_bucket_of(a), kFutexBuckets);
}

TEST(StackPages, RequestsRoundToPagesWithAMinimum) {
  const struct {
    uint64_t bytes, pages;
  } cases[] = {{0, 256}, {1, 4}, {100, 4}, {16384, 4}, {16385, 5}, {20000, 5}, {20480, 5}, {1 << 20, 256}};
  // A request of 0 means the default of 256 pages, while 1 and 100 are raised to the minimum of 4.
  // From there a single byte over a page boundary costs a page: 16384 gives 4, 16385 gives 5.
  for (auto c : cases) EXPECT_EQ(stack_pages_for(c.bytes), c.pages) << c.bytes;
}

TEST(ChooseCore, RequestedElseLeastLoadedLowestIndex) {
  const uint32_t counts[4] = {3, 1, 1, 0};
  const bool present[4] = {true, true, true, false};
  EXPECT_EQ(choose_core(2, 4, counts, present), 2u);
  // Core 3 has no record yet; cores 1 and 2 tie and the lower one wins.
  EXPECT_EQ(choose_core(-1, 4, counts, present), 1u);
  // 7 is past the last core and -5 is negative; both count as no request and fall back to the
  // least loaded core.
  EXPECT_EQ(choose_core(7, 4, counts, present), 1u);
  EXPECT_EQ(choose_core(-5, 4, counts, present), 1u);
  // With a count of one, only core 0 is considered, although its load of 3 is the highest in the
  // array.
  EXPECT_EQ(choose_core(-1, 1, counts, present), 0u);
}

TEST(Signals, DefaultsAndLowestDeliverableFirst) {
  EXPECT_EQ(signal_default(15), SignalDefault::Terminate);
  EXPECT_EQ(signal_default(11), SignalDefault::TerminateCore);
  for (uint32_t s : {17u, 18u, 23u, 28u}) EXPECT_EQ(signal_default(s), SignalDefault::Ignore) << s;
  for (uint32_t s : {19u, 20u, 21u, 22u}) EXPECT_EQ(signal_default(s), SignalDefault::Stop) << s;
  EXPECT_EQ(signal_default(0), SignalDefault::None);
  EXPECT_EQ(signal_default(40), SignalDefault::None);

  // Signal n is bit n of the mask, not bit n - 1.
  const uint64_t sig2 = 1u << 2, sig15 = 1u << 15;
  EXPECT_EQ(next_deliverable(sig2 | sig15, 0), 2);
  EXPECT_EQ(next_deliverable(sig2 | sig15, sig2), 15);
  EXPECT_EQ(next_deliverable(sig2, sig2), -1);
  // Signal 40 is pending and unblocked, yet it is not selected. The 64-bit one is needed because
  // shifting a 32-bit value by 40 is undefined.
  EXPECT_EQ(next_deliverable(uint64_t{1} << 40, 0), -1);
  EXPECT_EQ(next_deliverable(0, 0), -1);
}

}  // namespace
}  // namespace kernel::sched::tests::scheduler_parts_test
