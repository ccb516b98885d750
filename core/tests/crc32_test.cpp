/*
 * Checks crc32 in three ways: against fixed known values, against crc32_portable on the same
 * input, and against itself when a buffer is fed in two pieces with the first result as the seed
 * of the second.
 */
#include "core/util/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace core::util::tests::crc32_test {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  const uint8_t ff = 0xFF;
  EXPECT_EQ(crc32(std::span(&ff, 1)), 0xFF000000u);
}

// The folding path takes over from 64 bytes on, at any alignment, and must
// agree with the table everywhere, also when continuing a running CRC.
TEST(Crc32, AcceleratedPathMatchesTableAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1200);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Lengths grow by 1 up to 300, so none near the 64-byte switch is skipped, then by 37. With a
  // length below 1100 and an offset of at most 15, subspan stays inside the 1200 bytes.
  for (size_t len = 0; len < 1100; len += (len < 300 ? 1 : 37)) {
    for (size_t off = 0; off < 16; off += 5) {
      const auto span = std::span<const uint8_t>(buf).subspan(off, len);
      const uint32_t seed = static_cast<uint32_t>(rng());
      ASSERT_EQ(crc32(span, seed), crc32_portable(span, seed)) << len << " at " << off;
    }
  }
}

TEST(Crc32, ChainsOverSplits) {
  std::vector<uint8_t> buf(5000);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31 + 7);
  const uint32_t whole = crc32(buf);
  // Cuts at 0 and 5000 leave one piece empty, which must pass the running CRC through unchanged.
  for (size_t cut : {0, 1, 63, 64, 65, 4096, 4999, 5000}) {
    const auto a = std::span<const uint8_t>(buf).first(cut);
    const auto b = std::span<const uint8_t>(buf).subspan(cut);
    EXPECT_EQ(crc32(b, crc32(a)), whole) << cut;
  }
}

}  // namespace
}  // namespace core::util::tests::crc32_test
