#include "kernel/drivers/virtio/virtqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kernel::drivers::virtio::tests::virtqueue_test {
namespace {

// Plain memory stands for DMA memory (device address = pointer), and a
// fake device serves the queue as a device would: it takes what the
// available ring offers, reads the readable buffers, writes the reversed
// bytes into the writable ones and reports how many it wrote. Tests can
// make it misbehave.
struct Rig {
  uint16_t size;
  std::vector<uint64_t> driver, device, indirect;  // uint64_t: aligned
  VirtQueue queue;

  static QueueMemory memory_of(std::vector<uint64_t>& d, std::vector<uint64_t>& u, std::vector<uint64_t>& i) {
    auto address = [](std::vector<uint64_t>& v) {
      return v.empty() ? 0 : reinterpret_cast<uint64_t>(v.data());
    };
    return QueueMemory{d.data(),  address(d), u.data(), address(u), i.empty() ? nullptr : i.data(),
                       address(i)};
  }
  Rig(uint16_t n, bool with_indirect, bool event_index)
      : size(n),
        driver(driver_area_bytes(n) / 8 + 1),
        device(device_area_bytes(n) / 8 + 1),
        indirect(with_indirect ? size_t{n} * kMaxIndirect * 2 : 0),
        queue(memory_of(driver, device, indirect), n, event_index) {}

  uint16_t* avail() {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(driver.data()) + 16 * size);
  }
  uint16_t* used() { return reinterpret_cast<uint16_t*>(device.data()); }
  UsedElement* used_ring() {
    return reinterpret_cast<UsedElement*>(reinterpret_cast<uint8_t*>(device.data()) + 4);
  }
  uint16_t device_seen = 0;  // available entries taken by the device

  // The chain of the descriptor at head, as the device walks it.
  std::vector<Descriptor> chain(uint16_t head) {
    std::vector<Descriptor> out;
    const Descriptor* table = reinterpret_cast<const Descriptor*>(driver.data());
    Descriptor d = table[head];
    if (d.flags & kDescriptorIndirect) {
      const auto* entries = reinterpret_cast<const Descriptor*>(d.address);
      for (uint32_t i = 0; i < d.length / 16; ++i) out.push_back(entries[i]);
      return out;
    }
    for (;;) {
      out.push_back(d);
      if ((d.flags & kDescriptorNext) == 0) return out;
      d = table[d.next];
    }
  }
  // Serves every offered chain; returns how many. extra: bytes claimed
  // beyond what was written (a lying device).
  int serve(uint32_t extra = 0) {
    int served = 0;
    while (device_seen != avail()[1]) {
      uint16_t head = avail()[2 + device_seen % size];
      std::string in;
      std::vector<Descriptor> parts = chain(head);
      for (const Descriptor& d : parts)
        if ((d.flags & kDescriptorWrite) == 0) in.append(reinterpret_cast<const char*>(d.address), d.length);
      std::string out(in.rbegin(), in.rend());
      uint32_t written = 0;
      for (const Descriptor& d : parts) {
        if ((d.flags & kDescriptorWrite) == 0) continue;
        uint32_t n = std::min<uint32_t>(d.length, static_cast<uint32_t>(out.size() - written));
        std::memcpy(reinterpret_cast<void*>(d.address), out.data() + written, n);
        written += n;
      }
      complete(head, written + extra);
      ++device_seen;
      ++served;
    }
    return served;
  }
  void complete(uint32_t id, uint32_t length) {
    used_ring()[used()[1] % size] = UsedElement{id, length};
    used()[1] = static_cast<uint16_t>(used()[1] + 1);
  }

  // Sends text and takes the answer through a writable buffer of room bytes.
  std::string round_trip(const std::string& text, uint32_t room, uint32_t* length = nullptr) {
    std::string answer(room, '.');
    Buffer in{reinterpret_cast<uint64_t>(text.data()), static_cast<uint32_t>(text.size())};
    Buffer out{reinterpret_cast<uint64_t>(answer.data()), room};
    uint16_t token;
    QueueError error;
    if (!queue.add(&in, 1, &out, 1, &token, &error)) return std::string("add: ") + error_text(error);
    serve();
    Completion c;
    if (!queue.pop_used(&c, &error)) return std::string("pop: ") + error_text(error);
    if (c.token != token) return "wrong token";
    if (length != nullptr) *length = c.length;
    return answer.substr(0, c.length);
  }
};

TEST(VirtQueue, SizesArePowersOfTwoThatFitTheRingPages) {
  struct Case {
    uint16_t size;
    const char* error;  // null: accepted
  } cases[] = {{1, nullptr},
               {64, nullptr},
               {128, nullptr},
               {0, "queue size should be a power of 2"},
               {48, "queue size should be a power of 2"},
               {256, "queue size too large"},
               {65535, "queue size should be a power of 2"}};
  for (const Case& c : cases) {
    QueueError e;
    bool ok = VirtQueue::check_size(c.size, &e);
    EXPECT_EQ(ok, c.error == nullptr) << c.size;
    if (!ok && c.error != nullptr) {
      EXPECT_STREQ(error_text(e), c.error) << c.size;
    }
  }
}

// The indexes are 16 bits and run free: thousands of round trips wrap them
// many times, with chains of both kinds.
TEST(VirtQueue, RoundTripsSurviveIndexWrapWithAndWithoutIndirectTables) {
  for (bool indirect : {false, true}) {
    Rig rig(8, indirect, false);
    for (int i = 0; i < 70'000; ++i) {
      std::string text = "req" + std::to_string(i);
      ASSERT_EQ(rig.round_trip(text, 32), std::string(text.rbegin(), text.rend()))
          << i << " indirect " << indirect;
    }
    EXPECT_EQ(rig.queue.in_use(), 0);
    // The ring descriptor of a chain of two: one entry pointing at a table
    // with indirect descriptors, two linked descriptors without.
    std::string text = "x";
    char answer[4];
    Buffer in{reinterpret_cast<uint64_t>(text.data()), 1}, out{reinterpret_cast<uint64_t>(answer), 4};
    uint16_t token;
    QueueError e;
    ASSERT_TRUE(rig.queue.add(&in, 1, &out, 1, &token, &e));
    EXPECT_EQ(rig.queue.in_use(), indirect ? 1 : 2);
    std::vector<Descriptor> parts = rig.chain(token);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].flags, kDescriptorNext);
    EXPECT_EQ(parts[1].flags, kDescriptorWrite);
  }
}

TEST(VirtQueue, AFullRingRefusesUntilACompletionIsTaken) {
  Rig rig(4, false, false);
  char byte = 'a';
  Buffer b{reinterpret_cast<uint64_t>(&byte), 1};
  uint16_t tokens[2], token;
  QueueError e;
  ASSERT_TRUE(rig.queue.add(&b, 1, &b, 1, &tokens[0], &e));
  ASSERT_TRUE(rig.queue.add(&b, 1, &b, 1, &tokens[1], &e));
  EXPECT_FALSE(rig.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_EQ(e, QueueError::Full);
  Buffer many[5] = {b, b, b, b, b};
  EXPECT_FALSE(rig.queue.add(many, 5, nullptr, 0, &token, &e));
  EXPECT_EQ(e, QueueError::TooManyBuffers);
  EXPECT_FALSE(rig.queue.add(nullptr, 0, nullptr, 0, &token, &e));
  EXPECT_EQ(e, QueueError::NoBuffers);
  EXPECT_FALSE(rig.queue.can_pop());
  Completion c;
  EXPECT_FALSE(rig.queue.pop_used(&c, &e));
  EXPECT_EQ(e, QueueError::NothingUsed);
  rig.serve();
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  EXPECT_EQ(c.token, tokens[0]);
  EXPECT_TRUE(rig.queue.add(&b, 1, &b, 1, &token, &e));  // the freed pair is taken again
  // An indirect table holds at most kMaxIndirect buffers.
  Rig wide(4, true, false);
  Buffer nine[9] = {b, b, b, b, b, b, b, b, b};
  EXPECT_FALSE(wide.queue.add(nine, 9, nullptr, 0, &token, &e));
  EXPECT_EQ(e, QueueError::TooManyBuffers);
  EXPECT_TRUE(wide.queue.add(nine, 8, nullptr, 0, &token, &e));
}

// What a device hands back is checked against what it was given.
TEST(VirtQueue, NothingTheDeviceWritesIsTrustedBeyondWhatItWasGiven) {
  Rig rig(4, false, false);
  // Claims 1,000 bytes more than it wrote: cut to the 8 the chain offered.
  std::string text = "abc";
  char answer[8];
  Buffer in{reinterpret_cast<uint64_t>(text.data()), 3}, out{reinterpret_cast<uint64_t>(answer), 8};
  uint16_t token;
  QueueError e;
  ASSERT_TRUE(rig.queue.add(&in, 1, &out, 1, &token, &e));
  rig.serve(1000);
  Completion c;
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  EXPECT_EQ(c.length, 8u);
  // A chain with nothing writable gets length 0 whatever the device says.
  ASSERT_TRUE(rig.queue.add(&in, 1, nullptr, 0, &token, &e));
  rig.serve(77);
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  EXPECT_EQ(c.length, 0u);

  struct Case {
    const char* what;
    uint32_t id;
  } bad_ids[] = {
      {"an id past the ring", 4}, {"an id far past the ring", 0xFFFFFFFF}, {"a free descriptor", 3}};
  for (const Case& bad : bad_ids) {
    rig.complete(bad.id, 1);
    EXPECT_FALSE(rig.queue.pop_used(&c, &e)) << bad.what;
    EXPECT_EQ(e, QueueError::BadUsedEntry) << bad.what;
  }
  // The same completion twice: the second names a chain no longer in flight.
  ASSERT_TRUE(rig.queue.add(&in, 1, &out, 1, &token, &e));
  rig.serve();
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  rig.complete(token, 1);
  EXPECT_FALSE(rig.queue.pop_used(&c, &e));
  EXPECT_EQ(e, QueueError::BadUsedEntry);
  EXPECT_EQ(rig.queue.in_use(), 0);
  // A used index more than the ring ahead of the driver.
  rig.used()[1] = static_cast<uint16_t>(rig.used()[1] + 5);
  EXPECT_FALSE(rig.queue.pop_used(&c, &e));
  EXPECT_EQ(e, QueueError::BadUsedIndex);
}

TEST(VirtQueue, NotificationFollowsTheDevicesFlagOrItsEventIndex) {
  char byte = 0;
  Buffer b{reinterpret_cast<uint64_t>(&byte), 1};
  uint16_t token;
  QueueError e;
  Rig flags(8, false, false);
  ASSERT_TRUE(flags.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_TRUE(flags.queue.should_notify());
  flags.used()[0] = kUsedNoNotify;
  ASSERT_TRUE(flags.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_FALSE(flags.queue.should_notify());
  EXPECT_EQ(flags.avail()[0], kAvailNoInterrupt);  // the kernel polls

  // With event index the device names the available index it wants to
  // hear about: adds that cross it are told, others not.
  Rig events(8, false, true);
  uint16_t* avail_event = reinterpret_cast<uint16_t*>(events.used_ring() + 8);
  *avail_event = 1;  // wants to hear once index 2 is published (entry 1 added)
  ASSERT_TRUE(events.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_FALSE(events.queue.should_notify());  // 0 -> 1 does not pass entry 1
  ASSERT_TRUE(events.queue.add(&b, 1, nullptr, 0, &token, &e));
  ASSERT_TRUE(events.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_TRUE(events.queue.should_notify());   // 1 -> 3 passes it
  EXPECT_FALSE(events.queue.should_notify());  // nothing new since
  // Taking completions tells the device how far the driver read.
  events.serve();
  Completion c;
  ASSERT_TRUE(events.queue.pop_used(&c, &e));
  ASSERT_TRUE(events.queue.pop_used(&c, &e));
  EXPECT_EQ(events.avail()[2 + 8], 2);
  // The rule across the wrap of the 16-bit indexes.
  EXPECT_TRUE(need_event(0xFFFF, 0x0001, 0xFFFE));
  EXPECT_FALSE(need_event(0x0001, 0x0001, 0xFFFE));
  EXPECT_TRUE(need_event(0x0000, 0x0001, 0x0000));
}

// The device and the driver each publish an index and then read the
// other's: when the fence between is lost, both read the old values, the
// device goes to sleep on an empty ring and the driver holds back the
// notification. A later look must tell it, once, and only then.
TEST(VirtQueue, ADeviceThatMissedItsNotificationIsToldAtTheNextIdleLook) {
  char byte = 0;
  Buffer b{reinterpret_cast<uint64_t>(&byte), 1};
  uint16_t token;
  QueueError e;
  Rig rig(8, false, true);
  uint16_t* avail_event = reinterpret_cast<uint16_t*>(rig.used_ring() + 8);
  ASSERT_TRUE(rig.queue.add(&b, 1, nullptr, 0, &token, &e));
  ASSERT_TRUE(rig.queue.should_notify());  // the device waits for entry 0
  rig.serve();
  Completion c;
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  EXPECT_FALSE(rig.queue.should_notify_again());  // all served: nothing to say
  // The device found the ring empty at index 1; its wish to hear of it is
  // still on its way when the driver publishes entry 1 and reads.
  ASSERT_TRUE(rig.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_FALSE(rig.queue.should_notify());  // reads the old wish (0)
  *avail_event = 1;                         // now it lands: the device sleeps
  ASSERT_TRUE(rig.queue.add(&b, 1, nullptr, 0, &token, &e));
  EXPECT_FALSE(rig.queue.should_notify());  // 2 -> 3 does not pass entry 1
  EXPECT_TRUE(rig.queue.should_notify_again());
  EXPECT_FALSE(rig.queue.should_notify_again());  // told once
  EXPECT_EQ(rig.serve(), 2);
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  ASSERT_TRUE(rig.queue.pop_used(&c, &e));
  EXPECT_FALSE(rig.queue.should_notify_again());
}

TEST(VirtQueue, AHeldBackNotificationIsRepeatedOnlyWhileTheDeviceStandsStill) {
  char byte = 0;
  Buffer b{reinterpret_cast<uint64_t>(&byte), 1};
  uint16_t token;
  QueueError e;
  Completion c;
  for (bool event_index : {false, true}) {
    SCOPED_TRACE(event_index ? "event index" : "flags");
    Rig rig(8, false, event_index);
    rig.used()[0] = kUsedNoNotify;                               // a busy device wants no notification...
    *reinterpret_cast<uint16_t*>(rig.used_ring() + 8) = 0x8000;  // ...in either form
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(rig.queue.add(&b, 1, nullptr, 0, &token, &e));
      ASSERT_FALSE(rig.queue.should_notify());
    }
    // It completes one between two looks: it is awake, and nobody is told.
    rig.complete(rig.avail()[2], 1);
    ++rig.device_seen;
    EXPECT_FALSE(rig.queue.should_notify_again());
    // Then nothing between two looks, with two entries still its: told.
    EXPECT_TRUE(rig.queue.should_notify_again());
    // Told and still idle: not again until something new is held back.
    EXPECT_FALSE(rig.queue.should_notify_again());
    EXPECT_EQ(rig.serve(), 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.queue.pop_used(&c, &e));
    // A notification held back for entries the device then served at once
    // needs no repeat.
    ASSERT_TRUE(rig.queue.add(&b, 1, nullptr, 0, &token, &e));
    ASSERT_FALSE(rig.queue.should_notify());
    EXPECT_EQ(rig.serve(), 1);
    EXPECT_FALSE(rig.queue.should_notify_again());
    EXPECT_FALSE(rig.queue.should_notify_again());
  }
}

}  // namespace
}  // namespace kernel::drivers::virtio::tests::virtqueue_test
