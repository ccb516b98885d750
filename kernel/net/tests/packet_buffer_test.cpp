/*
 * Tests three containers of the network stack on their own, without a device or the network state.
 * The packet buffer is compared with a plain deque under random use and then pushed to its exact
 * limits. The neighbour cache is given its time as an argument in microseconds, so expiry and
 * request spacing are checked to the single microsecond. The socket set is filled with sockets
 * that count themselves, which makes its ownership of them visible.
 */
#include "kernel/net/packet_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "kernel/net/neighbours.h"
#include "kernel/net/socket_set.h"
#include "kernel/net/tests/frames.h"

namespace kernel::net::tests::packet_buffer_test {
namespace {

using namespace kernel::net::testing;

// Owns a copy of the bytes, so the model does not depend on the ring it is compared with.
struct Queued {
  Endpoint endpoint;
  Frame data;
};

// The buffer against a plain queue under random pushes and pops: the same
// datagrams in the same order, and never a push taken beyond the slots or
// the ring's bytes.
TEST(PacketBuffer, AgreesWithAPlainQueueThroughWrapsAndFillers) {
  PacketBuffer buffer;
  ASSERT_TRUE(buffer.init());
  std::deque<Queued> model;
  // A fixed seed: each run takes the same steps, so a failing step number can be reached again.
  std::mt19937 random(11);
  size_t refused = 0;
  for (int step = 0; step < 20000; ++step) {
    // Two steps in three push, so the queue drifts towards full and the limits are met often.
    if (random() % 3 != 0) {
      // A quarter of the datagrams may reach 8,999 bytes and strain the ring's bytes; the rest
      // stay below 600 and strain the slots.
      size_t size = random() % 4 == 0 ? random() % 9000 : random() % 600;
      Frame data(size);
      for (auto& b : data) b = static_cast<uint8_t>(random());
      Endpoint e{Ipv4Address{static_cast<uint32_t>(random())}, static_cast<uint16_t>(random())};
      // Pushed in two pieces, 3 and 7 bytes for a size of 10, which must come back from peek as
      // one run.
      size_t split = size / 3;
      bool ok = buffer.push(e, Bytes{data.data(), split}, Bytes{data.data() + split, size - split});
      size_t bytes = 0;
      for (const Queued& q : model) bytes += q.data.size();
      // Checked in one direction only. The buffer may refuse earlier than this, because a datagram
      // is kept in one piece and the end of the ring can be lost to a filler.
      if (model.size() == PacketBuffer::kSlots || bytes + size > PacketBuffer::kPayloadSize) {
        EXPECT_FALSE(ok);
      }
      if (ok) {
        model.push_back({e, data});
      } else {
        ++refused;
      }
    } else if (!model.empty()) {
      Endpoint e;
      Bytes got;
      ASSERT_TRUE(buffer.peek(&e, &got));
      EXPECT_EQ(e, model.front().endpoint);
      ASSERT_EQ(Frame(got.data, got.data + got.size), model.front().data) << step;
      buffer.pop();
      model.pop_front();
    }
    ASSERT_EQ(buffer.size(), model.size());
    EXPECT_EQ(buffer.empty(), model.empty());
  }
  // Without a refusal the run would never have reached a limit.
  EXPECT_GT(refused, 0u);
}

TEST(PacketBuffer, ThirtyTwoSlotsTheWholeRingAndEmptyDatagrams) {
  PacketBuffer buffer;
  Endpoint e{ip(1, 2, 3, 4), 9};
  EXPECT_FALSE(buffer.push(e, Bytes{})) << "not initialised";
  ASSERT_TRUE(buffer.init());
  for (size_t i = 0; i < PacketBuffer::kSlots; ++i) ASSERT_TRUE(buffer.push(e, Bytes{})) << i;
  EXPECT_FALSE(buffer.has_free_slot());
  EXPECT_FALSE(buffer.push(e, Bytes{}));
  // After clearing, one datagram as large as the ring must fit, so the space has to be whole
  // again.
  buffer.clear();
  Frame all(PacketBuffer::kPayloadSize, 3);
  ASSERT_TRUE(buffer.push(e, Bytes{all.data(), all.size()}));
  Frame one{1};
  EXPECT_FALSE(buffer.push(e, Bytes{one.data(), 1}));
  EXPECT_TRUE(buffer.push(e, Bytes{})) << "an empty datagram needs no bytes";
  Endpoint got;
  Bytes data;
  ASSERT_TRUE(buffer.peek(&got, &data));
  EXPECT_EQ(data.size, PacketBuffer::kPayloadSize);
  buffer.pop();
  ASSERT_TRUE(buffer.peek(&got, &data));
  EXPECT_EQ(data.size, 0u);
}

TEST(NeighbourCache, EntriesExpireRequestsAreSpacedAndTheNearestExpiryMakesRoom) {
  NeighbourCache cache;
  MacAddress m;
  cache.fill(ip(10, 0, 2, 2), kGatewayMac, 0);
  ASSERT_TRUE(cache.lookup(ip(10, 0, 2, 2), NeighbourCache::kLifetimeUs - 1, &m));
  EXPECT_EQ(m, kGatewayMac);
  // The lifetime excludes its last moment: valid at kLifetimeUs - 1, gone at kLifetimeUs.
  EXPECT_FALSE(cache.lookup(ip(10, 0, 2, 2), NeighbourCache::kLifetimeUs, &m));
  EXPECT_FALSE(cache.lookup(ip(10, 0, 2, 3), 0, &m));

  // One request a second per address; another address is not held up.
  EXPECT_TRUE(cache.request_due(ip(10, 0, 2, 9), 5'000'000));
  // 999,999 µs after the first request is too early; the full 1,000,000 µs is enough.
  EXPECT_FALSE(cache.request_due(ip(10, 0, 2, 9), 5'999'999));
  EXPECT_TRUE(cache.request_due(ip(10, 0, 2, 8), 5'999'999));
  EXPECT_TRUE(cache.request_due(ip(10, 0, 2, 9), 6'000'000));
  // An answer ends the wait: a later loss asks at once.
  cache.fill(ip(10, 0, 2, 9), kPeerMac, 6'000'001);
  cache.flush();
  EXPECT_TRUE(cache.request_due(ip(10, 0, 2, 9), 6'000'002));

  NeighbourCache full;
  for (uint8_t i = 0; i < NeighbourCache::kEntries; ++i) full.fill(ip(10, 0, 0, i), kPeerMac, 1000 + i);
  full.fill(ip(10, 0, 1, 1), kGatewayMac, 5000);
  EXPECT_EQ(full.size(5000), NeighbourCache::kEntries);
  EXPECT_FALSE(full.lookup(ip(10, 0, 0, 0), 5000, &m)) << "the entry nearest expiry made room";
  EXPECT_TRUE(full.lookup(ip(10, 0, 0, 1), 5000, &m));
  EXPECT_TRUE(full.lookup(ip(10, 0, 1, 1), 5000, &m));
  // A refresh moves an entry's expiry without taking another entry.
  full.fill(ip(10, 0, 0, 1), kGatewayMac, 9000);
  EXPECT_TRUE(full.lookup(ip(10, 0, 0, 2), 9000, &m));
}

// Raises and lowers a counter of the test's, so destruction by the set can be seen from outside.
class Counted : public Socket {
 public:
  explicit Counted(int* alive) : Socket(SocketKind::Dns), alive_(alive) { ++*alive_; }
  ~Counted() override { --*alive_; }

 private:
  int* alive_;
};

TEST(SocketSet, HandlesAreTheFirstEmptySlotsAndRemovalDestroys) {
  // Declared outside the block, because the set's destructor still lowers it at the closing brace.
  int alive = 0;
  {
    SocketSet set;
    std::vector<SocketHandle> h(6);
    for (size_t i = 0; i < h.size(); ++i) {
      ASSERT_TRUE(set.add(new Counted(&alive), &h[i]));
      EXPECT_EQ(h[i], i);
    }
    EXPECT_EQ(alive, 6);
    set.remove(h[1]);
    set.remove(h[4]);
    set.remove(h[4]);  // an empty slot: nothing
    set.remove(99);
    EXPECT_EQ(alive, 4);
    EXPECT_EQ(set.get(h[1]), nullptr);
    EXPECT_EQ(set.get(1000), nullptr);
    SocketHandle again;
    // Slots 1 and 4 are empty; the lower one is filled first.
    ASSERT_TRUE(set.add(new Counted(&alive), &again));
    EXPECT_EQ(again, 1u);
    ASSERT_TRUE(set.add(new Counted(&alive), &again));
    EXPECT_EQ(again, 4u);
    EXPECT_NE(set.get_as<Counted>(0, SocketKind::Dns), nullptr);
    // The slot is occupied, but asking for it as another kind gives null instead of a wrongly
    // typed pointer.
    EXPECT_EQ(set.get_as<Counted>(0, SocketKind::Udp), nullptr) << "another kind";
    EXPECT_EQ(set.socket_count(), 6u);
  }
  EXPECT_EQ(alive, 0) << "the set destroys what it holds";
}

}  // namespace
}  // namespace kernel::net::tests::packet_buffer_test
