// A full write encodes its records in parallel and an open reads its file in
// parallel (its pieces side by side): the file is the same byte for byte on
// pools of 1 and 8 workers, reads back whole, and the locations a full
// rewrite keeps are those a load finds.

#include "core/storage/record_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/parallel/parallel.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/tests/database_fixture.h"
#include "core/tests/temp_dir.h"
#include "core/util/try.h"

namespace core::storage::tests::record_pages_test {
namespace {

using graph::GraphStore;
using testing::DatabaseFixture;
using ::testing::IsEmpty;
using testing::store_differences;

// Several chunks of each table (nodes, relationships with and without
// properties), the last ones partly filled.
GraphStore large_graph() {
  GraphStore g;
  const int nodes = static_cast<int>(kRecordsPerChunk) * 2 + 100;
  const std::vector<std::string_view> labels = {"N"};
  for (int i = 0; i < nodes; ++i) {
    PropertyMap p;
    p.set("i", PropertyValue(int64_t{i}));
    EXPECT_TRUE(g.create_node(labels, std::move(p)));
  }
  for (int i = 0; i < 2 * nodes; ++i) {
    PropertyMap p;
    if (i % 2 == 0) p.set("w", PropertyValue(int64_t{i}));
    EXPECT_TRUE(g.create_edge(NodeId{static_cast<uint64_t>(i % nodes)},
                              NodeId{static_cast<uint64_t>((i * 7) % nodes)}, "T", std::move(p)));
  }
  return g;
}

TEST(RecordPages, FilesAreTheSameOnOneAndEightWorkers) {
  const GraphStore g = large_graph();
  MemoryFileSystem fs;
  std::vector<std::vector<uint8_t>> files;
  for (const unsigned threads : {1u, 8u}) {
    parallel::Pool pool(threads);
    pool.run([&] { ASSERT_TRUE(Database::create(fs, "db.skdb", g, {})); });
    files.push_back(fs.contents("db.skdb"));
  }
  EXPECT_TRUE(files[0] == files[1]);
  parallel::Pool pool(8);
  pool.run([&] {
    auto db = testing::open_database(fs, "db.skdb");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_THAT(store_differences(g, db->store()), IsEmpty());
    db->set_closed(true);
  });
}

// Files of several pieces of the parallel read.
TEST(RecordPages, FilesAreReadWholeInParallel) {
  std::vector<uint8_t> bytes((size_t{9} << 20) + 123);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  MemoryFileSystem memory;
  memory.put("a", bytes);
  const core::testing_support::TempDir dir;
  {
    auto file = FileSystem::platform().open(dir.file("a"), OpenMode::WriteCreateTruncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write(bytes));
  }
  parallel::Pool pool(8);
  pool.run([&] {
    for (auto [fs, path] :
         {std::pair<FileSystem*, std::string>{&memory, "a"}, {&FileSystem::platform(), dir.file("a")}}) {
      auto read = read_whole_file(*fs, path);
      ASSERT_TRUE(read);
      EXPECT_TRUE(*read == bytes);
    }
    EXPECT_FALSE(read_whole_file(memory, "missing"));
  });
}

// Whether reads of a file overlap in time: a read that starts while no
// other is under way waits (up to half a minute) for another to start. Read
// one after another, every read would wait alone.
class OverlapFileSystem final : public FileSystem {
 public:
  explicit OverlapFileSystem(FileSystem& inner) : inner_(inner) {}

  [[nodiscard]] bool overlapped() const { return overlapped_; }

  StorageResult<std::unique_ptr<File>> open(std::string_view path, OpenMode mode) override {
    return std::make_unique<OverlapFile>(*this, TRY(inner_.open(path, mode)));
  }
  StorageResult<uint64_t> file_size(std::string_view path) override { return inner_.file_size(path); }
  StorageResult<void> remove(std::string_view path) override { return inner_.remove(path); }
  StorageResult<void> rename(std::string_view from, std::string_view to) override {
    return inner_.rename(from, to);
  }
  StorageResult<void> sync_directory(std::string_view path) override { return inner_.sync_directory(path); }
  StorageResult<FileStatus> status(std::string_view path) override { return inner_.status(path); }
  StorageResult<DirectoryListing> list_directory(std::string_view path) override {
    return inner_.list_directory(path);
  }
  StorageResult<void> make_directories(std::string_view path) override {
    return inner_.make_directories(path);
  }
  StorageResult<std::unique_ptr<FileLock>> lock_file(std::string_view path) override {
    return inner_.lock_file(path);
  }
  std::string canonical_path(std::string_view path) override { return inner_.canonical_path(path); }

 private:
  class OverlapFile final : public File {
   public:
    OverlapFile(OverlapFileSystem& fs, std::unique_ptr<File> inner) : fs_(fs), inner_(std::move(inner)) {}
    StorageResult<size_t> read(std::span<uint8_t> out) override { return inner_->read(out); }
    StorageResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
      fs_.enter();
      auto got = inner_->read_at(offset, out);
      fs_.leave();
      return got;
    }
    StorageResult<void> write(std::span<const uint8_t> bytes) override { return inner_->write(bytes); }
    StorageResult<void> seek(uint64_t offset) override { return inner_->seek(offset); }
    StorageResult<void> truncate(uint64_t length) override { return inner_->truncate(length); }
    StorageResult<void> sync() override { return inner_->sync(); }
    StorageResult<uint64_t> size() override { return inner_->size(); }

   private:
    OverlapFileSystem& fs_;
    std::unique_ptr<File> inner_;
  };

  void enter() {
    std::unique_lock lock(mutex_);
    if (++reading_ >= 2) {
      overlapped_ = true;
      met_.notify_all();
    }
    met_.wait_for(lock, std::chrono::seconds(30), [&] { return overlapped_; });
  }
  void leave() {
    const std::lock_guard lock(mutex_);
    --reading_;
  }

  FileSystem& inner_;
  std::mutex mutex_;
  std::condition_variable met_;
  int reading_ = 0;
  bool overlapped_ = false;
};

TEST(RecordPages, ThePiecesOfAFileAreReadSideBySide) {
  MemoryFileSystem memory;
  memory.put("a", std::vector<uint8_t>((size_t{12} << 20) + 5, 7));
  OverlapFileSystem fs(memory);
  parallel::Pool pool(4);
  pool.run([&] {
    auto read = read_whole_file(fs, "a");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), (size_t{12} << 20) + 5);
  });
  EXPECT_TRUE(fs.overlapped());
}

// A database opened without file contents saves by a full rewrite, which
// keeps where every record went for the checkpoints after it.
TEST_F(DatabaseFixture, AFullRewriteKeepsTheLocationsALoadFinds) {
  save(GraphStore());
  auto db = open();
  ASSERT_TRUE(db);
  db->store() = large_graph();
  ASSERT_TRUE(db->checkpoint());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(db->node_locations() == again->node_locations());
  EXPECT_TRUE(db->edge_locations() == again->edge_locations());
  EXPECT_EQ(db->node_locations().size(), db->store().node_count());
  EXPECT_EQ(db->edge_locations().size(), db->store().edge_count());
}

}  // namespace
}  // namespace core::storage::tests::record_pages_test
