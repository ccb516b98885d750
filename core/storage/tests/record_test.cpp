/*
 * Checks the envelope put around each stored record, a flag byte followed by either the raw
 * payload or a length and an LZ4 block, and the block coder beneath it. Payloads go through the
 * encoder and back through both decoders, while hand-built records reach the decoder's errors and
 * its treatment of the declared length. The size check is held to the encoded length, not the
 * payload's.
 */
#include "core/storage/record.h"

#include <gtest/gtest.h>

#include <random>

#include "core/storage/format.h"
#include "core/storage/lz4_block.h"

namespace core::storage::tests::record_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed gives the same bytes on each run, and noise gives LZ4 no repeats to shorten.
Bytes random_bytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A compressed record: flag, declared length, block.
Bytes lz4_record(uint32_t declared, const Bytes& block) {
  // Flag at 0, length at 1 to 4, block from 5; the length is copied in the host's byte order.
  Bytes r(5 + block.size());
  r[0] = kRecordLz4;
  std::memcpy(r.data() + 1, &declared, 4);
  std::copy(block.begin(), block.end(), r.begin() + 5);
  return r;
}

TEST(RecordEnvelope, CompressesOnlyFrom64BytesAndOnlyWhenItSaves) {
  // Zeros would compress well, so a raw result here comes from the size alone: 63 bytes plus the
  // flag make 64.
  const Bytes small(63, 0);
  const Bytes enc_small = encode_record(small);
  ASSERT_EQ(enc_small.size(), 64u);
  EXPECT_EQ(enc_small[0], kRecordRaw);

  const Bytes zeros(64, 0);
  const Bytes enc_zeros = encode_record(zeros);
  EXPECT_EQ(enc_zeros[0], kRecordLz4);
  EXPECT_LT(enc_zeros.size(), 64u);
  EXPECT_EQ(enc_zeros[1], 64);  // declared length

  // Long enough to be tried, but noise does not shrink, so it is stored raw as 64 + 1 bytes.
  const Bytes noise = random_bytes(64);
  const Bytes enc_noise = encode_record(noise);
  ASSERT_EQ(enc_noise.size(), 65u);
  EXPECT_EQ(enc_noise[0], kRecordRaw);

  EXPECT_EQ(encode_record({}), Bytes{0});
}

TEST(RecordEnvelope, RoundTripsAtManySizes) {
  for (size_t n : {0, 1, 63, 64, 65, 100, 1000, 16316, 100000}) {
    for (bool compressible : {false, true}) {
      Bytes payload = compressible ? Bytes(n, 'x') : random_bytes(n, static_cast<uint32_t>(n));
      // Breaking the run of 'x' at each seventh byte mixes literals with matches in the block.
      if (compressible)
        for (size_t i = 0; i < n; i += 7) payload[i] = static_cast<uint8_t>(i);
      auto back = decode_record(encode_record(payload));
      ASSERT_TRUE(back) << n << ": " << back.error().message();
      EXPECT_EQ(*back, payload) << n;
      // Scratch and the encoded record both stay alive while the view is compared, as it may point
      // into either.
      std::vector<uint8_t> scratch;
      const Bytes encoded = encode_record(payload);
      auto view = decode_record_view(encoded, scratch);
      ASSERT_TRUE(view);
      EXPECT_TRUE(std::equal(view->begin(), view->end(), payload.begin(), payload.end()));
    }
  }
}

TEST(RecordEnvelope, DecodeErrors) {
  struct Case {
    const char* name;
    Bytes record;
    std::string message;
  };
  // In an LZ4 token the high four bits count literals. 0xF0 says 15 and more, so a further length
  // byte must follow; 0x50 promises five literals; 0x10 gives one literal, after which an offset
  // of 5 reaches back past the single byte written.
  const std::vector<Case> cases = {
      {"empty", {}, "decompression error: empty record"},
      {"unknown flag", {2, 1, 2, 3}, "decompression error: unknown record flag: 0x02"},
      {"flag 0xff", {0xFF}, "decompression error: unknown record flag: 0xff"},
      {"no length", {kRecordLz4, 5, 0}, "decompression error: expected another byte, found none"},
      {"no block", lz4_record(5, {}), "decompression error: expected another byte, found none"},
      {"length field cut", lz4_record(100, {0xF0}), "decompression error: expected another byte, found none"},
      {"literals past the input", lz4_record(100, {0x50, 'a', 'b'}),
       "decompression error: literal is out of bounds of the input"},
      {"match before the start", lz4_record(100, {0x10, 'a', 5, 0, 0x00}),
       "decompression error: the offset to copy is not contained in the decompressed buffer"},
      {"match offset cut", lz4_record(100, {0x10, 'a', 5}),
       "decompression error: expected another byte, found none"},
      {"more than declared", lz4_record(3, {0x50, 'a', 'b', 'c', 'd', 'e'}),
       "decompression error: provided output is too small for the decompressed data, actual 3, expected 5"},
  };
  for (const auto& c : cases) {
    auto r = decode_record(c.record);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(RecordEnvelope, RawRecordOfOneByteIsTheEmptyPayload) {
  auto r = decode_record(Bytes{0});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// The declared length is the decoder's output size, but a block shorter than
// it is not an error, and a huge declared length is not an allocation.
TEST(RecordEnvelope, DeclaredLengthIsAnUpperBoundOnly) {
  // One token with five literals and no match, which is how a block may end.
  const Bytes block{0x50, 'a', 'b', 'c', 'd', 'e'};
  for (uint32_t declared : {5u, 100u, 0xFFFFFFFFu}) {
    auto r = decode_record(lz4_record(declared, block));
    ASSERT_TRUE(r) << declared;
    EXPECT_EQ(*r, (Bytes{'a', 'b', 'c', 'd', 'e'}));
  }
}

TEST(RecordEnvelope, CheckPayloadFitsUsesTheEncodedLength) {
  EXPECT_TRUE(check_payload_fits(Bytes(kMaxRecordSize - 1)));
  // Compressible: far larger payloads still fit a page.
  EXPECT_TRUE(check_payload_fits(Bytes(100000, 'a')));
  // Noise stays raw, so the flag byte alone pushes it one byte over the limit.
  const Bytes noise = random_bytes(kMaxRecordSize);
  auto r = check_payload_fits(noise);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<StorageError::RecordTooLarge>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, kMaxRecordSize + 1);
  EXPECT_EQ(e->capacity, kMaxRecordSize);
}

TEST(Lz4Block, CompressReportsNoRoom) {
  // Too little room is reported as length 0, not as an error.
  const Bytes noise = random_bytes(1000);
  Bytes out(500);
  EXPECT_EQ(lz4_compress(noise, out), 0u);
  Bytes room(2000);
  const size_t n = lz4_compress(noise, room);
  ASSERT_GT(n, 0u);
  Bytes back(1000);
  // Only the n bytes written are passed on; the zeros behind them would be read as further tokens.
  auto d = lz4_decompress(std::span(room).first(n), back);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1000u);
  EXPECT_EQ(back, noise);
}

// Each record is its own block: what the thread compressed before neither
// leaks into the block (it decodes alone) nor changes its bytes.
TEST(Lz4Block, BlocksAreIndependentOfEarlierCompressions) {
  // The 15-byte phrase repeats 200 times and b differs in one byte, so matches carried over from a
  // would be tempting when b is compressed.
  Bytes a(3000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>("graph database "[i % 15]);
  Bytes b = a;
  b[100] = '!';
  Bytes first(4000);
  first.resize(lz4_compress(a, first));
  Bytes mid(4000);
  mid.resize(lz4_compress(b, mid));
  Bytes again(4000);
  again.resize(lz4_compress(a, again));
  EXPECT_EQ(first, again);
  Bytes out(3000);
  ASSERT_TRUE(lz4_decompress(mid, out));
  EXPECT_EQ(out, b);
}

}  // namespace
}  // namespace core::storage::tests::record_test
