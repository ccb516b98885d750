/*
 * Exercises the page manager against an in-memory file system: opening files from prepared images,
 * handing out pages, placing records and creating new files. Images are built page by page,
 * sometimes damaged at a chosen byte, and then mapped, which checks the header, the page count and
 * the page checksums before any page can be used. The insertion tests follow one hint variable
 * through several calls, because insert_record both reads it and updates it, so their steps depend
 * on the order they are in.
 */
#include "core/storage/page_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/storage/memory_file_system.h"
#include "core/storage/tests/file_image.h"
#include "core/util/little_endian.h"

namespace core::storage::tests::page_manager_test {
namespace {

using testing::FileImage;

struct PageManagerTest : ::testing::Test {
  MemoryFileSystem fs;

  // Stores the bytes as a file, opens it and maps it, giving the manager both the handle and the
  // bytes. The data is copied into the file system first and moved only in the last step. EXPECT
  // is used because ASSERT returns without a value, which this function can't do.
  StorageResult<PageManager> map(std::vector<uint8_t> data) {
    fs.put("db.skdb", data);
    auto file = fs.open("db.skdb", OpenMode::ReadWrite);
    EXPECT_TRUE(file);
    return PageManager::map_file(fs, "db.skdb", std::move(data), std::move(*file));
  }
};

TEST_F(PageManagerTest, HeaderOnlyFileHasNoPages) {
  FileImage img;
  auto pm = map(img.bytes());
  ASSERT_TRUE(pm) << pm.error().message();
  // The header alone is a complete file; a page count of zero is not an error.
  EXPECT_EQ(pm->page_total(), 0u);
  EXPECT_TRUE(pm->free_pages().empty());
  EXPECT_TRUE(pm->dirty().empty());
}

TEST_F(PageManagerTest, OpenErrors) {
  // bytes is a function, so each image is built when its case runs. An empty message means that
  // only the failure is checked, because the text would contain checksums computed from the image.
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    std::string message;
  };
  // The first two cases sit on either side of the header size: 4095 bytes are too few to parse,
  // while 4096 zero bytes are parsed and fail on the magic.
  const std::vector<Case> cases = {
      {"shorter than a header", [] { return std::vector<uint8_t>(4095); },
       "invalid format: file too small for header"},
      {"bad header", [] { return std::vector<uint8_t>(4096); },
       "invalid format: bad magic: expected SKDB, got [0, 0, 0, 0]"},
      {"counts a missing page",
       [] {
         FileImage img;
         img.add_page(PageKind::Node);
         img.add_page(PageKind::Node);
         // Two pages exist, numbered 0 and 1, but the header claims three, so page 2 is the first
         // one missing.
         return img.bytes(3);
       },
       "page 2 not found"},
      {"a huge page count is not an allocation",
       [] {
         FileImage img;
         img.add_page(PageKind::Node);
         // Claims 2^60 pages with one present. The open has to stop at the first missing page and
         // must not reserve memory for the claimed number.
         return img.bytes(uint64_t{1} << 60);
       },
       "page 1 not found"},
      {"byte 100 of a page altered",
       [] {
         FileImage img;
         img.add_page(PageKind::Node);
         img.add_page(PageKind::Node);
         auto b = img.bytes();
         // Flips one bit in the second page, past its 64-byte header, so the header fields still
         // look right and the checksum has to reveal the change.
         b[kHeaderSize + kPageSize + 100] ^= 1;
         return b;
       },
       ""},
      {"crc field altered",
       [] {
         FileImage img;
         img.add_page(PageKind::Node);
         auto b = img.bytes();
         b[kHeaderSize + 41] ^= 1;
         return b;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = map(c.bytes());
    ASSERT_FALSE(pm);
    if (!c.message.empty()) {
      EXPECT_EQ(pm.error().message(), c.message);
    }
  }
}

// Pages stay in the buffer they were read into; bytes after the last page
// are ignored (and not kept when there are many of them).
TEST_F(PageManagerTest, PagesAreReadInPlaceAndTrailingBytesIgnored) {
  FileImage img;
  ASSERT_TRUE(Page::insert(img.add_page(PageKind::Node), std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(Page::insert(img.add_page(PageKind::Edge), std::vector<uint8_t>{4, 5}));
  // No trailing bytes, a few, and a mebibyte, to cover both a buffer that is kept as it is and one
  // with much to drop.
  for (size_t trailing : {size_t{0}, size_t{100}, size_t{1} << 20}) {
    auto bytes = img.bytes();
    bytes.resize(bytes.size() + trailing, 0xEE);
    auto pm = map(std::move(bytes));
    ASSERT_TRUE(pm) << pm.error().message();
    ASSERT_EQ(pm->page_total(), 2u);
    auto rec = Page::slot(*pm->page(1), 0);
    ASSERT_TRUE(rec);
    EXPECT_EQ(std::vector<uint8_t>(rec->begin(), rec->end()), (std::vector<uint8_t>{4, 5}));
    // A page read from the file and a new one behave alike.
    const uint64_t fresh = pm->allocate(PageKind::Node);
    std::optional<uint64_t> hint = 0;
    // Page 0 came from the file with one record, so the new one gets slot 1. The fresh page is
    // empty and starts at slot 0.
    ASSERT_EQ(pm->insert_record(std::vector<uint8_t>{9}, PageKind::Node, hint), (RecordLocation{0, 1}));
    hint = fresh;
    ASSERT_EQ(pm->insert_record(std::vector<uint8_t>{9}, PageKind::Node, hint), (RecordLocation{fresh, 0}));
  }
}

TEST_F(PageManagerTest, ChecksumMismatchNamesPageStoredAndComputed) {
  FileImage img;
  img.add_page(PageKind::Node);
  img.add_page(PageKind::Edge);
  auto b = img.bytes();
  const size_t at = kHeaderSize + kPageSize;
  // The stored checksum is read before the byte is changed. It stays as it was in the file, since
  // the change is made elsewhere in the page.
  const uint32_t stored = util::load_le<uint32_t>(b.data() + at + kPageCrcOffset);
  b[at + 100] ^= 1;
  // Page::checksum takes a whole page buffer, so the altered page is copied out of the file image
  // to compute the value the manager should report.
  PageBuffer altered;
  std::memcpy(altered.data(), b.data() + at, kPageSize);
  auto pm = map(b);
  ASSERT_FALSE(pm);
  const auto* e = pm.error().get_if<StorageError::ChecksumMismatch>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->page_id, 1u);
  EXPECT_EQ(e->expected, stored);
  EXPECT_EQ(e->actual, Page::checksum(altered));
}

TEST_F(PageManagerTest, FreePagesAreReusedHighestFirst) {
  FileImage img;
  // Pages 2 and 5 are free and the other four hold nodes.
  for (int i = 0; i < 6; ++i) img.add_page(i == 2 || i == 5 ? PageKind::Free : PageKind::Node);
  auto pm = map(img.bytes());
  ASSERT_TRUE(pm);
  // The list of free pages is in ascending order and pages are taken from its end: 5, then 2. Once
  // it is empty, the file grows by page 6.
  EXPECT_EQ(pm->free_pages(), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(pm->allocate(PageKind::Edge), 5u);
  EXPECT_EQ(pm->allocate(PageKind::Edge), 2u);
  EXPECT_EQ(pm->allocate(PageKind::Edge), 6u);
  // Reuse has to give the page its new kind, otherwise it would still be marked free.
  EXPECT_EQ(Page::kind(*pm->page(2)), PageKind::Edge);
  EXPECT_EQ(Page::page_id(*pm->page(6)), 6u);
  // The reused pages count as dirty just like the new one: 5, 2 and 6.
  EXPECT_EQ(pm->dirty().size(), 3u);
}

TEST_F(PageManagerTest, InsertRecordPrefersHintThenLowestPageOfKindThenNewPage) {
  auto pm = PageManager::create(fs, "new.skdb");
  ASSERT_TRUE(pm);
  const uint64_t node0 = pm->allocate(PageKind::Node);
  const uint64_t edge1 = pm->allocate(PageKind::Edge);
  const uint64_t node2 = pm->allocate(PageKind::Node);
  // A page has 16320 bytes for records and their 4-byte slots, so it takes one big record with
  // small ones beside it but not two big ones.
  const std::vector<uint8_t> big(10000, 1);
  const std::vector<uint8_t> small(100, 2);

  std::optional<uint64_t> hint = node2;
  auto at = pm->insert_record(small, PageKind::Node, hint);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (RecordLocation{node2, 0}));

  // Hint full for this record: the lowest other node page takes it.
  ASSERT_TRUE(pm->insert_record(big, PageKind::Node, hint));  // into node2
  at = pm->insert_record(big, PageKind::Node, hint);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->page, node0);
  // The hint follows the record, so the next insert tries the page that was just used.
  EXPECT_EQ(hint, node0);

  // No node page has room: a new page, which becomes the hint.
  at = pm->insert_record(big, PageKind::Node, hint);
  ASSERT_TRUE(at);
  // Pages 0 to 2 exist already, so the new one is number 3.
  EXPECT_EQ(at->page, 3u);
  EXPECT_EQ(hint, 3u);

  // A hint to a page of another kind is passed over.
  hint = edge1;
  at = pm->insert_record(small, PageKind::Node, hint);
  ASSERT_TRUE(at);
  // Both other node pages and page 3 have room for 100 bytes; the lowest number wins, not the most
  // recent page.
  EXPECT_EQ(at->page, node0);
  EXPECT_EQ(Page::slot_count(*pm->page(edge1)), 0);
}

TEST_F(PageManagerTest, RecordLargerThanAnyPageIsRefusedBeforeAnythingChanges) {
  auto pm = PageManager::create(fs, "new.skdb");
  ASSERT_TRUE(pm);
  std::optional<uint64_t> hint;
  // A record of the largest size needs a page to itself: 16316 bytes plus a 4-byte slot fill the
  // 16320 available.
  ASSERT_TRUE(pm->insert_record(std::vector<uint8_t>(kMaxRecordSize), PageKind::Node, hint));
  const size_t pages = pm->page_total();
  auto r = pm->insert_record(std::vector<uint8_t>(kMaxRecordSize + 1), PageKind::Node, hint);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "record too large: 16317 bytes exceeds page capacity of 16316 bytes");
  // The size is checked before a page is allocated. Otherwise a refused record would leave an
  // empty page behind.
  EXPECT_EQ(pm->page_total(), pages);
}

TEST_F(PageManagerTest, PageAccessPastTheEndIsPageNotFound) {
  auto pm = PageManager::create(fs, "new.skdb");
  ASSERT_TRUE(pm);
  pm->allocate(PageKind::Node);
  EXPECT_TRUE(pm->page_mut(0));
  auto r = pm->page_mut(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "page 1 not found");
  EXPECT_FALSE(pm->page(1));
}

TEST_F(PageManagerTest, CreateWritesAnEmptyHeaderAndTruncates) {
  // Starts with an older, longer file, to show that creating leaves none of its bytes after the
  // header.
  fs.put("x.skdb", std::vector<uint8_t>(50000, 7));
  auto pm = PageManager::create(fs, "x.skdb");
  ASSERT_TRUE(pm);
  const auto bytes = fs.contents("x.skdb");
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_EQ(FileHeader::parse(bytes), FileHeader{});
  EXPECT_EQ(pm->seq(), 0u);
}

TEST_F(PageManagerTest, MapFileForFlushReadsTheFileItself) {
  FileImage img;
  img.header.catalog_page_id = 1;
  // The manager's sequence number comes from this header field when a file is opened.
  img.header.checkpoint_seq = 6;
  img.add_page(PageKind::Node);
  img.add_page(PageKind::Catalog);
  fs.put("a.skdb", img.bytes());
  auto pm = PageManager::map_file_for_flush(fs, "a.skdb");
  ASSERT_TRUE(pm) << pm.error().message();
  EXPECT_EQ(pm->page_total(), 2u);
  EXPECT_EQ(pm->header().catalog_page_id, 1u);
  EXPECT_EQ(pm->seq(), 6u);

  // A file shorter than the header is refused with a shorter message than map_file gives, and a
  // missing file is reported as an I/O error, so callers can tell the two apart.
  fs.put("short.skdb", std::vector<uint8_t>(100));
  auto r = PageManager::map_file_for_flush(fs, "short.skdb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid format: file too small");
  EXPECT_TRUE(PageManager::map_file_for_flush(fs, "missing.skdb").error().is<StorageError::Io>());
}

}  // namespace
}  // namespace core::storage::tests::page_manager_test
