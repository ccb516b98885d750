/*
 * Checks the layout of a single 16384-byte page in memory. Records are inserted, read, deleted and
 * checksummed through static Page functions that work directly on a buffer, and several tests read
 * or overwrite raw bytes to pin down the format. After a 64-byte header, 4-byte slots grow upwards
 * while record bytes grow down from the end, and the gap between them is the free space. A buffer
 * has to be set up by Page::init before it takes records.
 */
#include "core/storage/page.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/util/little_endian.h"

namespace core::storage::tests::page_test {
namespace {

// Gives each test a fresh, empty node page with id 9, the number that appears in the expected
// error messages.
struct PageTest : ::testing::Test {
  std::unique_ptr<PageBuffer> page = std::make_unique<PageBuffer>();
  void SetUp() override { Page::init(*page, 9, PageKind::Node); }
  std::vector<uint8_t> bytes(size_t n, uint8_t v = 0xAB) { return std::vector<uint8_t>(n, v); }
};

TEST_F(PageTest, InitGivesAnEmptyPageOfItsKind) {
  EXPECT_EQ(Page::page_id(*page), 9u);
  EXPECT_EQ(Page::kind(*page), PageKind::Node);
  EXPECT_EQ(Page::slot_count(*page), 0);
  EXPECT_EQ(Page::free_start(*page), 64);
  EXPECT_EQ(Page::free_end(*page), 16384);
  // The gap between 64 and 16384. The 4-byte slot of the next record has to come out of it too.
  EXPECT_EQ(Page::free_space(*page), 16320u);
  EXPECT_EQ(Page::page_seq(*page), 0u);
  EXPECT_EQ(Page::stored_checksum(*page), 0u);
}

TEST_F(PageTest, TakesTheLargestRecordAndRefusesOneByteMore) {
  auto other = std::make_unique<PageBuffer>();
  Page::init(*other, 3, PageKind::Edge);
  // 16317 bytes plus a slot need 16321, one more than there is.
  auto r = Page::insert(*other, bytes(16317));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "page 3 is full");

  ASSERT_EQ(Page::insert(*page, bytes(16316)), 0);
  EXPECT_EQ(Page::free_space(*page), 0u);
  // Even an empty record needs a slot, and no bytes are left for it.
  EXPECT_FALSE(Page::insert(*page, {}));
}

TEST_F(PageTest, RecordsGrowDownAndSlotsUp) {
  ASSERT_EQ(Page::insert(*page, bytes(10, 1)), 0);
  ASSERT_EQ(Page::insert(*page, bytes(20, 2)), 1);
  EXPECT_EQ(Page::free_start(*page), 72);
  EXPECT_EQ(Page::free_end(*page), 16384 - 30);
  // A slot is two 16-bit numbers, the record's offset and its length. 16384 - 10 = 16374 for the
  // first record, and 20 less for the second.
  EXPECT_EQ(util::load_le<uint16_t>(page->data() + 64), 16374);  // first record: last 10 bytes
  EXPECT_EQ(util::load_le<uint16_t>(page->data() + 66), 10);
  EXPECT_EQ(util::load_le<uint16_t>(page->data() + 68), 16354);  // second directly below
  EXPECT_EQ(util::load_le<uint16_t>(page->data() + 70), 20);
  auto s1 = Page::slot(*page, 1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(std::vector<uint8_t>(s1->begin(), s1->end()), bytes(20, 2));
}

TEST_F(PageTest, SlotErrors) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Page::insert(*page, bytes(5)));
  ASSERT_TRUE(Page::tombstone(*page, 3));
  // Seven slots exist and one is a tombstone. The deleted slot keeps its place, so the numbers of
  // the later ones stay valid.
  EXPECT_EQ(Page::live_slot_count(*page), 6u);

  auto dead = Page::slot(*page, 3);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(), "slot 3 on page 9 is tombstoned");
  auto past = Page::slot(*page, 7);
  ASSERT_FALSE(past);
  // A slot number beyond the count is reported as a missing page, and not with the tombstone
  // message.
  EXPECT_EQ(past.error().message(), "page 9 not found");
  EXPECT_FALSE(Page::tombstone(*page, 7));
  // Slot numbers are not reused after a deletion.
  EXPECT_EQ(Page::insert(*page, bytes(5)), 7);
}

// Fields come from files: a slot or record outside the page is refused, and
// a page whose header fields disagree takes no record.
TEST_F(PageTest, DamagedFieldsNeverLeadOutsideThePage) {
  ASSERT_TRUE(Page::insert(*page, bytes(8)));
  // 16380 + 8 = 16388, four bytes beyond the page.
  util::store_le<uint16_t>(page->data() + 64, 16380);  // offset + length past the end
  auto r = Page::slot(*page, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::InvalidFormat>());

  struct Case {
    uint16_t slot_count, free_start, free_end;
  };
  // In turn: more slots than the page can hold (4090 * 4 bytes), free space ending past the page,
  // free space starting inside the header, and a start that lies after the end.
  for (const Case c : {Case{4090, 64, 16384}, Case{0, 64, 20000}, Case{0, 8, 16384}, Case{0, 200, 100}}) {
    Page::init(*page, 1, PageKind::Node);
    util::store_le(page->data() + kPageSlotCountOffset, c.slot_count);
    util::store_le(page->data() + kPageFreeStartOffset, c.free_start);
    util::store_le(page->data() + kPageFreeEndOffset, c.free_end);
    EXPECT_EQ(Page::free_space(*page), 0u) << c.slot_count << " " << c.free_start << " " << c.free_end;
    EXPECT_FALSE(Page::insert(*page, bytes(1)));
  }
  Page::init(*page, 1, PageKind::Node);
  util::store_le<uint16_t>(page->data() + kPageSlotCountOffset, 4090);
  // Slot 4085 is below the claimed count, so the count alone would let it through. Its entry would
  // be at 64 + 4 * 4085 = 16404, outside the page.
  auto beyond = Page::slot(*page, 4085);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().is<StorageError::InvalidFormat>());
}

TEST_F(PageTest, ChecksumLeavesOutItsOwnField) {
  ASSERT_TRUE(Page::insert(*page, bytes(100)));
  const uint32_t before = Page::checksum(*page);
  // If the checksum covered its own field, storing it would change the value it has to match.
  util::store_le<uint32_t>(page->data() + kPageCrcOffset, 0x12345678);
  EXPECT_EQ(Page::checksum(*page), before);
  (*page)[100] ^= 1;
  EXPECT_NE(Page::checksum(*page), before);

  Page::stamp(*page, 42);
  EXPECT_EQ(Page::page_seq(*page), 42u);
  // The checksum is taken with the new sequence number already in place, so the stamped page
  // verifies.
  EXPECT_EQ(Page::stored_checksum(*page), Page::checksum(*page));
}

// 0 and 7 lie just outside the range and 6 is its last member. The byte may come from a damaged
// file, so it is checked before being used as a kind.
TEST_F(PageTest, KindByteOutsideTheKindsIsNoKind) {
  (*page)[kPageKindOffset] = 0;
  EXPECT_EQ(Page::kind(*page), std::nullopt);
  (*page)[kPageKindOffset] = 7;
  EXPECT_EQ(Page::kind(*page), std::nullopt);
  (*page)[kPageKindOffset] = 6;
  EXPECT_EQ(Page::kind(*page), PageKind::CatalogMore);
}

}  // namespace
}  // namespace core::storage::tests::page_test
