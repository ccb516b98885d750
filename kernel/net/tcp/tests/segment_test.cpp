#include "kernel/net/tcp/segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/net/tcp/byte_ring.h"

namespace kernel::net::tcp::tests::segment_test {
namespace {

constexpr uint32_t kSource = 0x0A00020F;       // 10.0.2.15
constexpr uint32_t kDestination = 0xC0A80101;  // 192.168.1.1

std::vector<uint8_t> built(const Segment& s) {
  std::vector<uint8_t> out(kMaxHeaderBytes + s.length);
  uint32_t n = build(s, out.data(), static_cast<uint32_t>(out.size()));
  out.resize(n);
  return out;
}

Segment sample(const char* payload, uint16_t mss) {
  Segment s;
  s.source_address = kSource;
  s.destination_address = kDestination;
  s.source_port = 49200;
  s.destination_port = 7687;
  s.seq = 0xFFFFFFF0;
  s.ack = 0x12345678;
  s.flags = kSyn | kAck;
  s.window = 65535;
  s.mss = mss;
  s.payload = reinterpret_cast<const uint8_t*>(payload);
  s.length = static_cast<uint32_t>(std::strlen(payload));
  return s;
}

TEST(SegmentTest, ChecksumFollowsTheInternetSum) {
  // The worked example of the Internet checksum's description.
  const uint8_t bytes[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(fold_checksum(add_to_checksum(0, bytes, sizeof bytes)), static_cast<uint16_t>(~0xDDF2));
  // An odd byte counts as a word's high half; split sums add up.
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(add_to_checksum(0, odd, 3), 0x1234u + 0x5600u);
  EXPECT_EQ(add_to_checksum(add_to_checksum(0, bytes, 4), bytes + 4, 4), add_to_checksum(0, bytes, 8));
}

TEST(SegmentTest, BuiltSegmentsParseBack) {
  struct Case {
    const char* payload;
    uint16_t mss;
  };
  for (Case c : {Case{"", 0}, Case{"", 1460}, Case{"x", 0}, Case{"hello, world", 536}, Case{"odd", 0}}) {
    Segment s = sample(c.payload, c.mss);
    std::vector<uint8_t> wire = built(s);
    ASSERT_EQ(wire.size(), kHeaderBytes + (c.mss != 0 ? 4 : 0) + s.length) << c.payload;
    Segment back;
    ASSERT_TRUE(parse(wire.data(), static_cast<uint32_t>(wire.size()), kSource, kDestination, back))
        << c.payload;
    EXPECT_EQ(back.source_port, s.source_port);
    EXPECT_EQ(back.destination_port, s.destination_port);
    EXPECT_EQ(back.seq, s.seq);
    EXPECT_EQ(back.ack, s.ack);
    EXPECT_EQ(back.flags, s.flags);
    EXPECT_EQ(back.window, s.window);
    EXPECT_EQ(back.mss, c.mss);
    ASSERT_EQ(back.length, s.length);
    EXPECT_EQ(std::memcmp(back.payload, c.payload, s.length), 0);
    EXPECT_EQ(back.sequence_length(), s.length + 1);
  }
}

TEST(SegmentTest, DamagedSegmentsAreRefused) {
  Segment s = sample("payload", 1460);
  std::vector<uint8_t> good = built(s);
  Segment out;
  // Every single damaged byte breaks the checksum.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x5A;
    EXPECT_FALSE(parse(bad.data(), static_cast<uint32_t>(bad.size()), kSource, kDestination, out)) << i;
  }
  // So does another address in the pseudo-header.
  EXPECT_FALSE(parse(good.data(), static_cast<uint32_t>(good.size()), kSource + 1, kDestination, out));
  // Lengths: shorter than a header, a data offset below 5 or past the end.
  EXPECT_FALSE(parse(good.data(), 19, kSource, kDestination, out));
  EXPECT_FALSE(parse(nullptr, 0, kSource, kDestination, out));
  for (uint8_t offset : {0, 4, 15}) {
    std::vector<uint8_t> bad(good.begin(), good.begin() + 24);
    bad[12] = static_cast<uint8_t>(offset << 4);
    bad[16] = bad[17] = 0;
    uint16_t sum =
        fold_checksum(add_to_checksum(pseudo_header_sum(kSource, kDestination, 24), bad.data(), 24));
    bad[16] = static_cast<uint8_t>(sum >> 8);
    bad[17] = static_cast<uint8_t>(sum);
    EXPECT_FALSE(parse(bad.data(), 24, kSource, kDestination, out)) << int{offset};
  }
}

// Options are walked within the header only: unknown ones are skipped,
// broken ones end the walk, and the segment still counts.
TEST(SegmentTest, OptionsAreReadWithinTheHeader) {
  struct Case {
    std::vector<uint8_t> options;  // padded to a multiple of 4 by the test
    uint16_t mss;
  };
  const Case cases[] = {
      {{1, 1, 2, 4, 0x05, 0xB4}, 1460},                          // NOPs, then MSS
      {{8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x02, 0x18}, 536},  // a timestamp skipped
      {{0, 2, 4, 0x05, 0xB4}, 0},                                // end of options first
      {{1, 1, 2, 4}, 0},                                         // MSS cut by the header's end
      {{2, 0, 2, 4, 0x05, 0xB4}, 0},                             // a length of 0 ends the walk
      {{2, 3, 0x05, 0xB4}, 0},                                   // MSS of the wrong length
      {{99, 40}, 0},                                             // a length past the header
      {{3, 3, 7, 2, 4, 0x01, 0x00}, 256},                        // window scale skipped
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> options = c.options;
    while (options.size() % 4 != 0) options.push_back(0);
    uint32_t header = kHeaderBytes + static_cast<uint32_t>(options.size());
    std::vector<uint8_t> wire(header + 2, 0);
    wire[12] = static_cast<uint8_t>((header / 4) << 4);
    wire[13] = kSyn;
    std::memcpy(wire.data() + kHeaderBytes, options.data(), options.size());
    wire[header] = 'o';
    wire[header + 1] = 'k';
    uint32_t total = static_cast<uint32_t>(wire.size());
    uint16_t sum =
        fold_checksum(add_to_checksum(pseudo_header_sum(kSource, kDestination, total), wire.data(), total));
    wire[16] = static_cast<uint8_t>(sum >> 8);
    wire[17] = static_cast<uint8_t>(sum);
    Segment out;
    ASSERT_TRUE(parse(wire.data(), total, kSource, kDestination, out));
    EXPECT_EQ(out.mss, c.mss);
    EXPECT_EQ(out.length, 2u);
    EXPECT_EQ(out.payload[0], 'o');
  }
}

TEST(SegmentTest, SequenceNumbersCompareAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool lt;
  };
  for (Case c : {Case{1, 2, true}, Case{2, 1, false}, Case{0xFFFFFFFF, 0, true}, Case{0, 0xFFFFFFFF, false},
                 Case{0x7FFFFFFF, 0x80000000, true}, Case{5, 5, false}}) {
    EXPECT_EQ(seq_lt(c.a, c.b), c.lt) << c.a << " " << c.b;
    EXPECT_EQ(seq_gt(c.b, c.a), c.lt);
    EXPECT_EQ(seq_le(c.a, c.b), c.lt || c.a == c.b);
  }
}

// The ring wraps; bytes written ahead of the end count once committed.
TEST(SegmentTest, ByteRingWrapsAndWritesAhead) {
  ByteRing ring;
  ASSERT_TRUE(ring.allocate(10));
  const uint8_t text[] = "abcdefghij";
  uint8_t out[16] = {};
  EXPECT_EQ(ring.push(text, 7), 7u);
  EXPECT_EQ(ring.pop(out, 5), 5u);
  EXPECT_EQ(ring.push(text, 10), 8u);  // wraps, and stops when full
  EXPECT_TRUE(ring.full());
  ring.peek(2, out, 8);
  EXPECT_EQ(std::memcmp(out, "abcdefgh", 8), 0);
  ring.discard(10);
  EXPECT_TRUE(ring.empty());
  // Ahead: "de" at offset 3, then "abc" fills the gap and commits all five.
  ring.write_ahead(3, text + 3, 2);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.push(text, 3), 3u);
  ring.commit(2);
  EXPECT_EQ(ring.pop(out, 16), 5u);
  EXPECT_EQ(std::memcmp(out, "abcde", 5), 0);
}

// The ring's copies (at most two blocks each) against a byte at a time
// with the wrap checked at every byte, over random operations on rings
// whose ends fall everywhere.
TEST(SegmentTest, ByteRingCopiesMatchAByteAtATime) {
  struct Model {
    std::vector<uint8_t> data;
    uint32_t head = 0, size = 0;
    uint32_t at(uint32_t offset) const { return static_cast<uint32_t>((head + offset) % data.size()); }
  };
  uint64_t state = 0x2545F4914F6CDD1D;
  auto next = [&](uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state % bound);
  };
  for (uint32_t capacity : {1u, 2u, 7u, 64u, 1000u}) {
    ByteRing ring;
    ASSERT_TRUE(ring.allocate(capacity));
    Model model;
    model.data.assign(capacity, 0);
    std::vector<uint8_t> in(capacity + 1), out(capacity + 1), want(capacity + 1);
    for (int step = 0; step < 4000; ++step) {
      for (uint8_t& b : in) b = static_cast<uint8_t>(next(256));
      uint32_t length = next(capacity + 1);
      uint32_t room = capacity - model.size;
      switch (next(4)) {
        case 0: {  // push
          uint32_t n = length < room ? length : room;
          ASSERT_EQ(ring.push(in.data(), length), n);
          for (uint32_t i = 0; i < n; ++i) model.data[model.at(model.size + i)] = in[i];
          model.size += n;
          break;
        }
        case 1: {  // pop
          uint32_t n = length < model.size ? length : model.size;
          ASSERT_EQ(ring.pop(out.data(), length), n);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], model.data[model.at(i)]) << "at " << i;
          model.head = model.at(n);
          model.size -= n;
          break;
        }
        case 2: {  // bytes ahead of the end, then the gap filled and all committed
          if (room == 0) break;
          uint32_t offset = next(room);
          uint32_t n = length < room - offset ? length : room - offset;
          ring.write_ahead(offset, in.data(), n);
          for (uint32_t i = 0; i < n; ++i) model.data[model.at(model.size + offset + i)] = in[i];
          ring.commit(offset + n);
          model.size += offset + n;
          break;
        }
        default: {  // peek anywhere inside
          if (model.size == 0) break;
          uint32_t offset = next(model.size);
          uint32_t n = length < model.size - offset ? length : model.size - offset;
          ring.peek(offset, out.data(), n);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], model.data[model.at(offset + i)]) << "at " << i;
          break;
        }
      }
      ASSERT_EQ(ring.size(), model.size);
      ring.peek(0, out.data(), model.size);
      for (uint32_t i = 0; i < model.size; ++i) want[i] = model.data[model.at(i)];
      ASSERT_EQ(std::memcmp(out.data(), want.data(), model.size), 0)
          << "capacity " << capacity << " step " << step;
    }
  }
}

}  // namespace
}  // namespace kernel::net::tcp::tests::segment_test
