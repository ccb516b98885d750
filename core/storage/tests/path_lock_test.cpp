// Writers of one database file in one process take turns: saves and blob
// writes running at the same time on the real file system leave a file
// that loads, with the last blob written.

#include "core/storage/path_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/storage/tests/database_fixture.h"

namespace core::storage {
namespace {

TEST(PathLock, OneHolderAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const PathLock lock("db/a.skdb");
        most = std::max(most.load(), ++inside);
        {
          // Taken again by its holder; still excludes the others after.
          const PathLock again("db/a.skdb");
        }
        most = std::max(most.load(), inside.load());
        --inside;
      }
    });
  }
  // Another path is never held up by these.
  { const PathLock other("db/b.skdb"); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(PathLock, SavesAndBlobWritesOfOneFileTakeTurns) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("skelvorn_path_lock_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "users.skdb").string();
  FileSystem& fs = FileSystem::platform();
  const graph::GraphStore g = testing::random_graph(3, 200, 300);
  const graph::GraphStore h = testing::random_graph(4, 300, 200);
  ASSERT_TRUE(Database::create(fs, path, g, {}));
  // Two saves at once would otherwise write one temporary file together.
  std::thread saver([&] {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(Database::create(fs, path, g, std::vector<uint8_t>{'s'}));
  });
  std::thread other_saver([&] {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(Database::create(fs, path, h, std::vector<uint8_t>{'t'}));
  });
  std::thread blob_writer([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(Database::write_aux_blob(fs, path, std::vector<uint8_t>{'b'}));
  });
  saver.join();
  other_saver.join();
  blob_writer.join();
  ASSERT_TRUE(Database::write_aux_blob(fs, path, std::vector<uint8_t>{'z'}));
  auto db = testing::open_database(fs, path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->aux_blob(), std::vector<uint8_t>{'z'});
  EXPECT_TRUE(testing::store_differences(g, db->store()).empty() ||
              testing::store_differences(h, db->store()).empty());
  db->set_closed(true);
  { Database closed = std::move(*db); }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::storage
