// Database::write_aux_blob: where the blob goes, what fails, and that no
// crash during the write can make the file unloadable.

#include <functional>
#include <random>

#include "core/storage/record.h"
#include "core/storage/tests/database_fixture.h"
#include "core/storage/wal.h"

namespace core::storage::tests::aux_blob_test {
namespace {

using graph::GraphStore;
using ::testing::IsEmpty;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class AuxBlobTest : public testing::DatabaseFixture {
 protected:
  void SetUp() override {
    graph = testing::random_graph(9, 100, 200);
    save(graph);
  }
  FileHeader header() { return *FileHeader::parse(fs.contents(path)); }
  StorageResult<void> write(std::span<const uint8_t> blob) {
    return Database::write_aux_blob(fs, path, blob);
  }

  GraphStore graph;
};

TEST_F(AuxBlobTest, TheFirstBlobGetsANewPageAndLaterOnesReuseIt) {
  const FileHeader before = header();
  ASSERT_EQ(before.aux_page_id, 0u);
  ASSERT_TRUE(write(bytes("first")));
  const FileHeader first = header();
  EXPECT_EQ(first.aux_page_id, before.page_count);
  EXPECT_EQ(first.page_count, before.page_count + 1);
  EXPECT_EQ(first.catalog_page_id, before.catalog_page_id);

  ASSERT_TRUE(write(std::vector<uint8_t>(5000, 'x')));
  EXPECT_EQ(header().aux_page_id, first.aux_page_id);
  EXPECT_EQ(header().page_count, first.page_count);
  EXPECT_FALSE(fs.exists(wal_path(path)));

  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->aux_blob(), std::vector<uint8_t>(5000, 'x'));
  EXPECT_THAT(testing::store_differences(graph, db->store()), IsEmpty());
}

TEST_F(AuxBlobTest, AnEmptyBlobIsStoredAsAnEmptyRecord) {
  ASSERT_TRUE(write({}));
  const std::vector<uint8_t> file = fs.contents(path);
  const ConstPageBytes page(file.data() + kHeaderSize + header().aux_page_id * kPageSize, kPageSize);
  EXPECT_EQ(Page::kind(page), PageKind::Aux);
  EXPECT_EQ(Page::slot(page, 0).value().size(), 1u);
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->aux_blob().empty());
}

TEST_F(AuxBlobTest, Failures) {
  ASSERT_TRUE(write(bytes("kept")));
  const std::vector<uint8_t> file = fs.contents(path);
  std::mt19937 rng(3);
  std::vector<uint8_t> random(20000);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  const auto too_large = write(random);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is<StorageError::PageFull>());
  EXPECT_EQ(fs.contents(path), file);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;  // empty: no file at all
    std::string error;
  };
  std::vector<uint8_t> bad_header = file;
  bad_header[0] = 'X';
  const std::vector<Case> cases = {
      {"no file", {}, "I/O error: No such file or directory"},
      {"shorter than a header", std::vector<uint8_t>(100), "I/O error: failed to fill whole buffer"},
      {"a bad header", bad_header, "invalid format: bad magic: expected SKDB, got [88, 75, 68, 66]"},
  };
  for (const Case& c : cases) {
    MemoryFileSystem other;
    if (!c.file.empty()) other.put(path, c.file);
    const auto r = Database::write_aux_blob(other, path, bytes("x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST_F(AuxBlobTest, AHeaderNamingAnotherPageGetsANewBlobPage) {
  // A damaged header that names the catalog as blob page: the catalog
  // stays, the blob goes to a page of its own.
  std::vector<uint8_t> file = fs.contents(path);
  FileHeader h = header();
  h.aux_page_id = h.catalog_page_id;
  const auto block = FileHeader::write(h);
  std::copy(block.begin(), block.end(), file.begin());
  fs.put(path, file);
  ASSERT_TRUE(write(bytes("blob")));
  EXPECT_EQ(header().aux_page_id, h.page_count);
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->aux_blob(), bytes("blob"));
  EXPECT_EQ(db->store().node_count(), graph.node_count());
}

// Written in place without a log, a crash that tore the blob page would
// leave a page whose checksum fails, and a file that does not load. Through
// the log, every crash image opens with the old blob or the new one.
TEST_F(AuxBlobTest, ACrashLeavesTheOldBlobOrTheNew) {
  ASSERT_TRUE(write(bytes("old blob")));
  fs.sync_all();
  std::vector<std::unique_ptr<MemoryFileSystem>> images;
  fs.on_change([&] {
    for (auto crash : {MemoryFileSystem::Crash::SyncedOnly, MemoryFileSystem::Crash::LastWriteOnly,
                       MemoryFileSystem::Crash::Everything, MemoryFileSystem::Crash::TornLastWrite})
      images.push_back(fs.crash_image(crash));
  });
  ASSERT_TRUE(write(bytes("new blob")));
  fs.on_change(nullptr);
  ASSERT_FALSE(images.empty());
  for (size_t i = 0; i < images.size(); ++i) {
    auto db = testing::open_database(*images[i], path);
    ASSERT_TRUE(db) << i << ": " << db.error().message();
    EXPECT_TRUE(db->aux_blob() == bytes("old blob") || db->aux_blob() == bytes("new blob")) << i;
    EXPECT_EQ(db->store().node_count(), graph.node_count());
  }
}

}  // namespace
}  // namespace core::storage::tests::aux_blob_test
