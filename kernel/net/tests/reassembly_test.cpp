/*
 * Exercises the reassembler that joins IPv4 fragments into one payload. A test describes fragments
 * as pieces of a known byte pattern; header() turns a piece into a parsed header, and feed()
 * passes them to add() one at a time, copying the result when add() reports completion. The
 * fixture's reassembler keeps its state between calls, so tests that need a clean start replace it
 * or use their own. Time is just a number passed in, which lets the timeout be tested without
 * waiting.
 */
#include "kernel/net/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kernel/net/tests/frames.h"

namespace kernel::net::tests::reassembly_test {
namespace {

using namespace kernel::net::testing;

Frame pattern(size_t n) {
  Frame f(n);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
  // 1. A piece copied to the wrong place therefore shows up in the comparison.
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return f;
}

// A fragment header over bytes [offset, offset + size) of payload.
struct Piece {
  size_t offset;
  size_t size;
  // False marks the last piece, whose offset plus size fixes the length of the datagram: {1480,
  // 1520, false} means 3000 bytes.
  bool more;
};

class ReassemblyTest : public ::testing::Test {
 protected:
  // Source, destination and protocol stay the same for all pieces, so only the identification
  // tells datagrams apart. The piece must lie inside the payload, as the header points straight
  // into it.
  Ipv4Header header(const Frame& payload, Piece p, uint16_t id = 7) {
    Ipv4Header h;
    h.source = ip(10, 0, 2, 2);
    h.destination = ip(10, 0, 2, 15);
    h.protocol = 17;
    h.identification = id;
    h.fragment_offset = static_cast<uint16_t>(p.offset);
    h.more_fragments = p.more;
    h.payload = Bytes{payload.data() + p.offset, p.size};
    return h;
  }
  // Feeds the pieces; the whole payload when the last one completes it.
  bool feed(const Frame& payload, const std::vector<Piece>& pieces, Frame* whole, uint64_t now = 0) {
    bool done = false;
    for (const Piece& p : pieces) {
      Bytes out;
      if (r_.add(header(payload, p), now, &out)) {
        EXPECT_FALSE(done) << "completed twice";
        done = true;
        // Copied at once, so the comparison does not depend on what later calls do with the bytes
        // behind out.
        whole->assign(out.data, out.data + out.size);
      }
    }
    return done;
  }
  Reassembler r_;
};

TEST_F(ReassemblyTest, AnyOrderGivesTheWholePayload) {
  Frame payload = pattern(4000);
  std::vector<Piece> pieces = {{0, 1480, true}, {1480, 1480, true}, {2960, 1040, false}};
  std::mt19937 random(5);
  for (int round = 0; round < 12; ++round) {
    std::shuffle(pieces.begin(), pieces.end(), random);
    Frame whole;
    ASSERT_TRUE(feed(payload, pieces, &whole)) << round;
    EXPECT_EQ(whole, payload);
    // Every round uses the same identification, so a finished datagram must leave nothing behind
    // for the next round to collide with.
    EXPECT_EQ(r_.in_progress(), 0u);
  }
}

TEST_F(ReassemblyTest, RepeatsAreIgnoredAndPartialOverlapsOrInconsistentEndsDropTheDatagram) {
  Frame payload = pattern(3000);
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    bool completes;
  };
  // The payload is 3000 bytes. A partial overlap brings both old and new bytes: {1472, 1480}
  // repeats 1472 to 1479 and adds the rest, which drops the datagram. The two ends that disagree
  // are 3000 and 2480, and the block past the end reaches 3000 where the last piece says 1496.
  // Only the last piece may have a size that is not a multiple of 8, so 1001 fails.
  std::vector<Case> cases = {
      {"exact repeat", {{0, 1480, true}, {0, 1480, true}, {1480, 1520, false}}, true},
      {"repeated last", {{1480, 1520, false}, {1480, 1520, false}, {0, 1480, true}}, true},
      // Bytes already in are kept: a piece inside them changes nothing.
      {"piece inside what came", {{0, 1480, true}, {8, 1472, true}, {1480, 1520, false}}, true},
      {"partial overlap", {{0, 1480, true}, {1472, 1480, true}, {1480, 1520, false}}, false},
      {"overlap into the last", {{0, 1488, true}, {1480, 1520, false}}, false},
      {"two different ends", {{1480, 1520, false}, {1480, 1000, false}, {0, 1480, true}}, false},
      {"a block past the end", {{0, 1480, true}, {2000, 1000, true}, {1480, 16, false}}, false},
      {"middle piece not whole blocks", {{0, 1001, true}, {1001, 1999, false}}, false},
      {"empty middle piece", {{0, 0, true}, {0, 1480, true}, {1480, 1520, false}}, true},
  };
  for (const Case& c : cases) {
    // Cases that do not complete can leave pieces behind under the same identification, so each
    // case starts afresh.
    r_ = Reassembler();
    Frame whole;
    bool done = feed(payload, c.pieces, &whole);
    EXPECT_EQ(done, c.completes) << c.what;
    if (done) {
      EXPECT_EQ(whole, payload) << c.what;
    }
  }
}

TEST_F(ReassemblyTest, ThePayloadMayNotPassTheLargestPacket) {
  // A last fragment at the highest offset whose end passes 65,515 bytes.
  Frame big(9000, 1);
  Ipv4Header h = header(big, {0, 8, false});
  // Changed after header() ran, so the data pointer stays inside the buffer. The piece would end
  // at 65528 + 8 = 65536, and being refused it must not occupy a slot either.
  h.fragment_offset = 65528;
  Bytes out;
  EXPECT_FALSE(r_.add(h, 0, &out));
  EXPECT_EQ(r_.in_progress(), 0u);
  // At the limit itself a datagram completes.
  Frame edge = pattern(Reassembler::kMaxPayload);
  Frame whole;
  std::vector<Piece> pieces;
  for (size_t at = 0; at < edge.size(); at += 1480) {
    size_t n = std::min<size_t>(1480, edge.size() - at);
    pieces.push_back({at, n, at + n < edge.size()});
  }
  ASSERT_TRUE(feed(edge, pieces, &whole));
  EXPECT_EQ(whole, edge);
}

TEST_F(ReassemblyTest, DatagramsAreKeptApartTimeOutAndTheOldestMakesRoom) {
  Frame a = pattern(2000), b = pattern(2000);
  for (auto& x : b) x ^= 0x5a;
  Bytes out;
  // Interleaved fragments of two datagrams (different identifications).
  EXPECT_FALSE(r_.add(header(a, {0, 1480, true}, 1), 0, &out));
  EXPECT_FALSE(r_.add(header(b, {0, 1480, true}, 2), 0, &out));
  ASSERT_TRUE(r_.add(header(b, {1480, 520, false}, 2), 0, &out));
  EXPECT_EQ(Frame(out.data, out.data + out.size), b);
  ASSERT_TRUE(r_.add(header(a, {1480, 520, false}, 1), 0, &out));
  EXPECT_EQ(Frame(out.data, out.data + out.size), a);

  // An unfinished datagram is gone after the timeout.
  EXPECT_FALSE(r_.add(header(a, {0, 1480, true}, 3), 1000, &out));
  // One microsecond before the limit the datagram is still kept; at an age of exactly kTimeoutUs
  // it goes. The late last piece below then finds no first piece to join.
  r_.expire(1000 + Reassembler::kTimeoutUs - 1);
  EXPECT_EQ(r_.in_progress(), 1u);
  r_.expire(1000 + Reassembler::kTimeoutUs);
  EXPECT_EQ(r_.in_progress(), 0u);
  EXPECT_FALSE(r_.add(header(a, {1480, 520, false}, 3), 20'000'000, &out));

  // More datagrams at once than slots: the oldest is dropped.
  Reassembler r;
  // One datagram more than there are slots, each arriving at a time equal to its identification,
  // which makes 10 the oldest. Number 11 must survive and complete.
  for (uint16_t id = 10; id < 10 + Reassembler::kSlots + 1; ++id) {
    EXPECT_FALSE(r.add(header(a, {0, 1480, true}, id), id, &out));
  }
  EXPECT_EQ(r.in_progress(), Reassembler::kSlots);
  EXPECT_TRUE(r.add(header(a, {1480, 520, false}, 11), 100, &out));
  EXPECT_FALSE(r.add(header(a, {1480, 520, false}, 10), 100, &out)) << "the oldest was dropped";
}

}  // namespace
}  // namespace kernel::net::tests::reassembly_test
