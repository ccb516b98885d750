/*
 * Pins down the byte layout of the file header and the order in which parsing refuses bad input:
 * magic, then version, then CRC. Current blocks come from FileHeader::write and are patched byte
 * by byte, while old_header lays out versions 1 to 4 by hand, so the reader also meets bytes the
 * writer did not produce. A patched block needs its CRC stored again before it can parse.
 */
#include "core/storage/file_header.h"

#include <gtest/gtest.h>

#include "core/util/crc32.h"
#include "core/util/little_endian.h"

namespace core::storage::tests::file_header_test {
namespace {

using Block = std::array<uint8_t, kHeaderSize>;

// A header block of an older version, with a valid CRC at its position.
Block old_header(uint32_t version, uint64_t pages, uint64_t catalog, uint32_t reserved, uint64_t seq) {
  Block b{};
  util::store_le(b.data(), kFileMagic);
  util::store_le(b.data() + 4, version);
  util::store_le(b.data() + 8, pages);
  util::store_le(b.data() + 16, catalog);
  util::store_le(b.data() + 24, reserved);
  // Garbage where newer versions keep fields: it must not be read.
  for (size_t i = 32; i < 60; ++i) b[i] = 0xA5;
  if (version >= 3) util::store_le(b.data() + 32, seq);
  // The CRC covers exactly the bytes before it, so its position is also the length hashed. From
  // version 3 the sequence fills bytes 32 to 39, which moves the CRC from 28 to 40.
  const size_t crc_at = version <= 2 ? 28 : 40;
  util::store_le(b.data() + crc_at, util::crc32(std::span<const uint8_t>(b).first(crc_at)));
  return b;
}

TEST(FileHeader, WriteThenParseKeepsEveryField) {
  const FileHeader h{
      .page_count = 12, .catalog_page_id = 7, .checkpoint_seq = 99, .aux_page_id = 8, .reserved = 0xDEADBEEF};
  const Block b = FileHeader::write(h);
  EXPECT_EQ(FileHeader::parse(b), h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "SKDB");
  EXPECT_EQ(util::load_le<uint32_t>(b.data() + 4), 6u);
  // The CRC occupies bytes 52 to 55; the rest is padding that must be written as zero.
  for (size_t i = 56; i < kHeaderSize; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(FileHeader, EmptyFileHeaderIsAllZeroFields) {
  EXPECT_EQ(FileHeader::parse(FileHeader::write(FileHeader{})), FileHeader{});
}

TEST(FileHeader, RefusesBadMagicWithTheFirstFourBytes) {
  Block b{};
  auto r = FileHeader::parse(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid format: bad magic: expected SKDB, got [0, 0, 0, 0]");
}

TEST(FileHeader, RefusesVersionsOutsideOneToSixWithoutLookingAtTheCrc) {
  for (uint32_t v : {0u, 7u, 0xFFFFFFFFu}) {
    Block b{};
    // The filler also lies where the CRC would be, so getting UnsupportedVersion shows that the
    // version is judged first.
    for (auto& x : b) x = 0x5C;
    util::store_le(b.data(), kFileMagic);
    util::store_le(b.data() + 4, v);
    auto r = FileHeader::parse(b);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<StorageError::UnsupportedVersion>());
    EXPECT_EQ(r.error().get_if<StorageError::UnsupportedVersion>()->version, v);
  }
}

TEST(FileHeader, OlderVersionsReadMissingFieldsAsZero) {
  for (uint32_t v : {1u, 2u}) {
    auto r = FileHeader::parse(old_header(v, 3, 2, 17, 555));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (FileHeader{.page_count = 3, .catalog_page_id = 2, .reserved = 17}));
  }
  for (uint32_t v : {3u, 4u}) {
    auto r = FileHeader::parse(old_header(v, 3, 2, 17, 555));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (FileHeader{.page_count = 3, .catalog_page_id = 2, .checkpoint_seq = 555, .reserved = 17}));
  }
  // Version 5 has every field of version 6, at the same places.
  Block v5 =
      FileHeader::write({.page_count = 3, .catalog_page_id = 2, .checkpoint_seq = 5, .aux_page_id = 1});
  util::store_le(v5.data() + 4, uint32_t{5});
  // The version lies inside the covered bytes, so changing it makes the CRC from write stale.
  util::store_le(v5.data() + 52, util::crc32(std::span<const uint8_t>(v5).first(52)));
  EXPECT_EQ(FileHeader::parse(v5),
            (FileHeader{.page_count = 3, .catalog_page_id = 2, .checkpoint_seq = 5, .aux_page_id = 1}));
}

TEST(FileHeader, EveryCoveredByteIsProtected) {
  const Block good = FileHeader::write({.page_count = 1, .catalog_page_id = 0, .checkpoint_seq = 4});
  for (size_t i = 0; i < kHeaderSize; ++i) {
    Block b = good;
    // In the version field this flip always leaves the range 1 to 6: byte 4 goes from 6 to 22, and
    // bytes 5 to 7 add far more.
    b[i] ^= 0x10;
    auto r = FileHeader::parse(b);
    if (i < 4) {
      ASSERT_TRUE(!r && r.error().is<StorageError::InvalidFormat>()) << i;
    } else if (i < 8) {
      ASSERT_TRUE(!r && r.error().is<StorageError::UnsupportedVersion>()) << i;
    } else if (i < 56) {
      ASSERT_TRUE(!r && r.error().is<StorageError::HeaderChecksumMismatch>()) << i;
    } else {
      ASSERT_TRUE(r) << i;
    }
  }
}

TEST(FileHeader, ShortBufferIsRefused) {
  const Block b = FileHeader::write({});
  // The first 100 bytes hold every field and the CRC, yet a whole block is required.
  auto r = FileHeader::parse(std::span<const uint8_t>(b).first(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid format: file too small for header");
}

}  // namespace
}  // namespace core::storage::tests::file_header_test
