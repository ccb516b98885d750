/*
 * Runs the block layer against a device kept in ordinary memory. FakeDisk lays out real virtqueues
 * and plays the device's side: a notification calls serve, which walks the descriptors, moves the
 * data, writes the status and posts the completion, all before notify returns. The device's first
 * poll therefore finds its answer, and the tests need no threads. They check the range and queue
 * rules, the queue choice, how errors are reported, a full ring and the bounce buffer, mostly
 * through the log of served requests and the text of the failure messages.
 */
#include "kernel/io/blk_mq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/tests/string_sink.h"

namespace kernel::io::blk_mq::tests::blk_mq_test {
namespace {

using drivers::virtio::Descriptor;
using drivers::virtio::QueueMemory;
using drivers::virtio::UsedElement;
using drivers::virtio::VirtQueue;

// A virtio block device in memory: plain memory stands for DMA memory, and
// each notification serves the queue's new requests at once. Requests of a
// chosen sector fail with status 1 (an I/O error), as a failing disk's do.
struct FakeDisk {
  // Size of the fixed arrays below, so the constructor's count must not exceed it.
  static constexpr uint16_t kQueues = 4;
  std::vector<uint8_t> sectors;
  struct Queue {
    std::vector<uint64_t> driver, device, indirect;
    std::unique_ptr<VirtQueue> queue;
    // How far the device has read the available ring; it runs freely and wraps at 16 bits like the
    // ring's own index.
    uint16_t seen = 0;
  } queues[kQueues];
  std::vector<uint64_t> slots[kQueues];
  RequestQueue request_queues[kQueues];
  std::vector<uint8_t> bounce_memory = std::vector<uint8_t>(64 * 1024);
  BounceBuffer bounce;
  // UINT64_MAX matches no request the tests send, so nothing fails until a test picks a sector.
  uint64_t failing_sector = UINT64_MAX;
  // When set, requests are carried out but never posted as used, so their descriptors stay in
  // flight.
  bool lose_completions = false;
  std::vector<std::string> log;  // "queue:type:sector:bytes"
  testing::StringSink report;
  uint32_t core = 0;
  bool shareable = true;
  std::unique_ptr<BlockDevice> device;

  FakeDisk(uint64_t capacity_sectors, bool read_only, uint16_t count, bool indirect)
      : sectors(capacity_sectors * kSectorBytes) {
    for (uint16_t i = 0; i < count; ++i) {
      Queue& q = queues[i];
      // The division rounds down; the extra element covers any remainder.
      q.driver.resize(drivers::virtio::driver_area_bytes(kQueueSize) / 8 + 1);
      q.device.resize(drivers::virtio::device_area_bytes(kQueueSize) / 8 + 1);
      // A descriptor is 16 bytes, so each takes two uint64_t elements.
      if (indirect) q.indirect.resize(size_t{kQueueSize} * drivers::virtio::kMaxIndirect * 2);
      QueueMemory m{q.driver.data(),
                    address(q.driver.data()),
                    q.device.data(),
                    address(q.device.data()),
                    indirect ? q.indirect.data() : nullptr,
                    indirect ? address(q.indirect.data()) : 0};
      q.queue = std::make_unique<VirtQueue>(m, kQueueSize, false);
      // 64 slots of 32 bytes make 256 elements, all zero at first.
      slots[i].resize(kQueueSize * sizeof(RequestSlot) / 8);
      request_queues[i].queue = q.queue.get();
      request_queues[i].index = i;
      request_queues[i].slots = reinterpret_cast<RequestSlot*>(slots[i].data());
      request_queues[i].slots_address = address(slots[i].data());
    }
    bounce.data = bounce_memory.data();
    bounce.address = address(bounce_memory.data());
    bounce.bytes = bounce_memory.size();
    Platform platform{this,
                      [](void* self, uint16_t queue) { static_cast<FakeDisk*>(self)->serve(queue); },
                      [](uint32_t) {},
                      nullptr,
                      nullptr,
                      report.sink()};
    // The core and shareability are the test's to choose.
    current = this;
    // Platform's core_index and shareable take no context, so these lambdas can capture nothing
    // and reach the disk through the static pointer.
    platform.core_index = [] { return current->core; };
    platform.shareable = [](const void*) { return current->shareable; };
    device =
        std::make_unique<BlockDevice>(platform, request_queues, count, &bounce, capacity_sectors, read_only);
  }
  // The FakeDisk built last answers for all of them; a test with several must set core and
  // shareable on the newest.
  static inline FakeDisk* current = nullptr;
  static uint64_t address(const void* p) { return reinterpret_cast<uint64_t>(p); }

  // Plays the device for one queue. The rings are read by their layout in memory, not through
  // VirtQueue, so a wrong layout on the driver's side would show up here.
  void serve(uint16_t index) {
    Queue& q = queues[index];
    // The available ring follows the descriptor table, 16 * 64 = 1024 bytes in. Element 0 holds
    // its flags, element 1 its index, and the entries start at element 2.
    auto* avail = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(q.driver.data()) + 16 * kQueueSize);
    auto* used = reinterpret_cast<uint16_t*>(q.device.data());
    // The used ring's entries start after its 16-bit flags and 16-bit index.
    auto* ring = reinterpret_cast<UsedElement*>(reinterpret_cast<uint8_t*>(q.device.data()) + 4);
    const auto* table = reinterpret_cast<const Descriptor*>(q.driver.data());
    // Compared for inequality, not order, so the loop still ends properly after the indexes wrap.
    while (q.seen != avail[1]) {
      uint16_t head = avail[2 + q.seen % kQueueSize];
      std::vector<Descriptor> parts;
      Descriptor d = table[head];
      // An indirect descriptor points to a table of its own, whose length in bytes gives the
      // count: 48 bytes are 3 descriptors. Otherwise the chain is followed through next.
      if (d.flags & drivers::virtio::kDescriptorIndirect) {
        for (uint32_t i = 0; i < d.length / 16; ++i)
          parts.push_back(reinterpret_cast<const Descriptor*>(d.address)[i]);
      } else {
        for (;;) {
          parts.push_back(d);
          if ((d.flags & drivers::virtio::kDescriptorNext) == 0) break;
          d = table[d.next];
        }
      }
      RequestHeader h;
      std::memcpy(&h, reinterpret_cast<const void*>(parts.front().address), sizeof h);
      // The header is always the first part and the status byte the last, whatever lies between.
      auto* status = reinterpret_cast<uint8_t*>(parts.back().address);
      // Counts what the device wrote: 1 for the status byte alone, 4097 for a block read.
      uint32_t written = 1;
      // A read or write has three parts, header, data and status; a flush has two and so logs 0
      // bytes.
      uint64_t bytes = parts.size() == 3 ? parts[1].length : 0;
      log.push_back(std::to_string(index) + ":" + std::to_string(h.type) + ":" + std::to_string(h.sector) +
                    ":" + std::to_string(bytes));
      // A flush carries sector 0 without meaning it, so it must not fail when sector 0 is the one
      // chosen.
      bool fail = h.sector == failing_sector && h.type != kRequestFlush;
      if (!fail && h.type == kRequestRead) {
        std::memcpy(reinterpret_cast<void*>(parts[1].address), sectors.data() + h.sector * kSectorBytes,
                    bytes);
        written += static_cast<uint32_t>(bytes);
      } else if (!fail && h.type == kRequestWrite) {
        std::memcpy(sectors.data() + h.sector * kSectorBytes, reinterpret_cast<const void*>(parts[1].address),
                    bytes);
      }
      *status = fail ? 1 : 0;
      ++q.seen;
      // The request counts as seen, so it is not served again, but the driver never learns that it
      // ended.
      if (lose_completions) continue;
      // The entry is filled before the index moves past it, the order in which a driver may rely
      // on it.
      ring[used[1] % kQueueSize] = UsedElement{head, written};
      used[1] = static_cast<uint16_t>(used[1] + 1);
    }
  }
};

// Sums are cut to their low 8 bits: seed 9 starts with 279, stored as 23, and goes on with 30 and
// 37.
std::vector<uint8_t> pattern(uint8_t seed, size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

TEST(BlkMq, QueueCountLineAndRangeRules) {
  // In turn: a plain count, one cut from 200 to 64, a zero raised to 1, multi-queue not accepted,
  // a configuration one byte too short for the field, and one just long enough.
  struct QueueCase {
    uint64_t accepted;
    uint32_t config_length;
    uint16_t field;
    uint16_t queues;
  } queue_cases[] = {{kFeatureMultiQueue, 64, 4, 4}, {kFeatureMultiQueue, 64, 200, 64},
                     {kFeatureMultiQueue, 64, 0, 1}, {0, 64, 4, 1},
                     {kFeatureMultiQueue, 35, 4, 1}, {kFeatureMultiQueue, 36, 64, 64}};
  for (const QueueCase& c : queue_cases)
    EXPECT_EQ(queue_count(c.accepted, c.config_length, c.field), c.queues)
        << c.field << " " << c.config_length;

  testing::StringSink line;
  write_blk_line(line.sink(), 131072, false, 4);
  EXPECT_EQ(line.text, "BLK: 131072 sectors (64 MB), readonly=false, queues=4\n");

  constexpr uint64_t kCapacity = 131072;
  struct RangeCase {
    const char* what;
    BlkError result;
  };
  // The wrapping case would pass a check that added the 8 sectors: UINT64_MAX - 2 plus 8 wraps
  // round to 5, well below the capacity.
  RangeCase reads[] = {{"last block", check_read(kCapacity, kCapacity - 8)},
                       {"one sector over", check_read(kCapacity, kCapacity - 7)},
                       {"past the end", check_read(kCapacity, kCapacity + 1)},
                       {"wrapping", check_read(kCapacity, UINT64_MAX - 2)}};
  EXPECT_EQ(reads[0].result, BlkError::None) << reads[0].what;
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(reads[i].result, BlkError::OutOfRange) << reads[i].what;
  // 8192 bytes are 16 sectors, so a write at kCapacity - 16 ends exactly at the device's end and
  // one sector later runs over.
  EXPECT_EQ(check_write(kCapacity, false, kCapacity - 16, 8192), BlkError::None);
  EXPECT_EQ(check_write(kCapacity, false, kCapacity - 15, 8192), BlkError::OutOfRange);
  EXPECT_EQ(check_write(kCapacity, false, UINT64_MAX, 4096), BlkError::OutOfRange);
  EXPECT_EQ(check_write(kCapacity, true, 0, 4096), BlkError::ReadOnly);
  EXPECT_EQ(check_write(kCapacity, true, kCapacity + 99, 4096), BlkError::ReadOnly);  // before any range test
}

TEST(BlkMq, BlocksGoThroughTheCallingCoresQueueAndComeBack) {
  // The same requests run with chained and with indirect descriptors; the results and the log must
  // not differ.
  for (bool indirect : {false, true}) {
    FakeDisk disk(1024, false, 4, indirect);
    BlockDevice& dev = *disk.device;
    // Six cores on four queues, so cores 4 and 5 wrap to queues 0 and 1. Each writes its own 16
    // sectors from core * 16, and no run overlaps another.
    for (uint32_t core = 0; core < 6; ++core) {
      disk.core = core;
      std::vector<uint8_t> run = pattern(static_cast<uint8_t>(core), 2 * kBlockBytes);
      ASSERT_EQ(dev.write(core * 16, run.data(), run.size()), BlkError::None);
      std::vector<uint8_t> back(kBlockBytes, 0);
      // Eight sectors on is the second block of the run just written, hence the offset of
      // kBlockBytes in the comparison.
      ASSERT_EQ(dev.read(core * 16 + 8, back.data()), BlkError::None);
      EXPECT_TRUE(std::equal(back.begin(), back.end(), run.begin() + kBlockBytes)) << core;
    }
    ASSERT_EQ(dev.flush(), BlkError::None);
    // Core c's requests on queue c % 4; a flush is type 4 at sector 0.
    EXPECT_EQ(disk.log[0], "0:1:0:8192");
    EXPECT_EQ(disk.log[1], "0:0:8:4096");
    // Each core logs a write and a read, so entry 10 is core 5's write, on queue 1 at sector 5 *
    // 16 = 80.
    EXPECT_EQ(disk.log[10], "1:1:80:8192");
    // The core is still 5 after the loop, so the flush goes to queue 1 as well.
    EXPECT_EQ(disk.log.back(), "1:4:0:0");
    EXPECT_EQ(disk.report.text, "");
    // Every request's descriptors and slot came back.
    for (const RequestQueue& q : disk.request_queues) {
      EXPECT_EQ(q.queue->in_use(), 0);
      for (bool busy : q.slot_busy) EXPECT_FALSE(busy);
    }
  }
}

TEST(BlkMq, RefusalsTouchNoDeviceAndDeviceErrorsFailOnlyTheirRequest) {
  FakeDisk disk(1024, false, 1, false);
  BlockDevice& dev = *disk.device;
  std::vector<uint8_t> block = pattern(9, kBlockBytes);
  // Sector 1017 has only 7 sectors left and a block needs 8.
  EXPECT_EQ(dev.read(1024 - 7, block.data()), BlkError::OutOfRange);
  EXPECT_EQ(dev.write(1024 - 7, block.data(), kBlockBytes), BlkError::OutOfRange);
  // An empty log shows that both requests were refused before the device was notified.
  EXPECT_TRUE(disk.log.empty());
  FakeDisk read_only(1024, true, 1, false);
  EXPECT_EQ(read_only.device->write(0, block.data(), kBlockBytes), BlkError::ReadOnly);
  EXPECT_TRUE(read_only.log.empty());

  disk.failing_sector = 40;
  EXPECT_EQ(dev.write(40, block.data(), kBlockBytes), BlkError::Io);
  EXPECT_EQ(dev.read(40, block.data()), BlkError::Io);
  // One message for each failed request, in order, and none from the range refusals above.
  EXPECT_EQ(disk.report.text,
            "blk_mq: write error status=1 sector=40\nblk_mq: read error status=1 sector=40\n");
  // The device goes on serving the rest.
  EXPECT_EQ(dev.write(48, block.data(), kBlockBytes), BlkError::None);
  EXPECT_EQ(dev.flush(), BlkError::None);

  // A queue that cannot take the request (its ring full of requests the
  // device never completes) fails it instead of stopping the machine.
  FakeDisk stuck(1024, false, 1, false);
  stuck.lose_completions = true;
  // Each lost request stays in flight; the next waits for ever, so fill
  // the ring by hand: 21 requests of three descriptors, then one more.
  drivers::virtio::Buffer b[2] = {{FakeDisk::address(block.data()), 1}, {FakeDisk::address(block.data()), 1}};
  // 21 requests of 3 descriptors take 63 of the 64. The read needs 3 more and finds 1. These go
  // straight to the VirtQueue and claim no request slot, so it is add that fails and not the
  // search for a slot.
  for (int i = 0; i < 21; ++i) {
    uint16_t token;
    drivers::virtio::QueueError e;
    ASSERT_TRUE(stuck.queues[0].queue->add(b, 1, b, 2, &token, &e));
  }
  EXPECT_EQ(stuck.device->read(0, block.data()), BlkError::Io);
  EXPECT_EQ(stuck.report.text, "blk_mq: add failed q=0: queue full\n");
}

TEST(BlkMq, BuffersTheDeviceCannotReachGoThroughTheBounceBuffer) {
  FakeDisk disk(1024, false, 2, false);
  // Every buffer now counts as out of the device's reach, so the write and the read both pass
  // through the bounce buffer.
  disk.shareable = false;
  std::vector<uint8_t> run = pattern(3, 3 * kBlockBytes);
  ASSERT_EQ(disk.device->write(8, run.data(), run.size()), BlkError::None);
  std::vector<uint8_t> back(kBlockBytes, 0);
  // The write covered sectors 8 to 31, so sector 16 is its second block. This read would also hang
  // if the write had kept the bounce buffer's lock.
  ASSERT_EQ(disk.device->read(16, back.data()), BlkError::None);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), run.begin() + kBlockBytes));
  // Compares the disk's own contents, so an error in the copy in cannot be hidden by one in the
  // copy out.
  EXPECT_TRUE(std::equal(run.begin(), run.end(), disk.sectors.begin() + 8 * kSectorBytes));
  // More than the bounce buffer holds is refused, not cut.
  std::vector<uint8_t> huge(disk.bounce.bytes + kBlockBytes);
  // 69632 bytes are 136 sectors, well inside the disk's 1024, so the range check passes and the
  // refusal comes from the 65536-byte bounce buffer.
  EXPECT_EQ(disk.device->write(0, huge.data(), huge.size()), BlkError::Io);
  EXPECT_NE(disk.report.text.find("too large for the bounce buffer"), std::string::npos);
}

}  // namespace
}  // namespace kernel::io::blk_mq::tests::blk_mq_test
