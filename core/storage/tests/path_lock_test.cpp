// Writers of one database file take turns, under any spelling of its path
// and with the writers of other processes: saves and blob writes running at
// the same time on the real file system leave a file that loads, with the
// last blob written. Writers of several processes are tried by the registry's
// save stress test.

#include "core/storage/path_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/tests/database_fixture.h"
#include "core/tests/temp_dir.h"

namespace core::storage::tests::path_lock_test {
namespace {

using core::testing_support::TempDir;

// Threads taking the lock under the given spellings of one path: at most one
// holds it at a time.
int most_holders(FileSystem& fs, const std::vector<std::string>& spellings) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (const std::string& spelling : spellings) {
    threads.emplace_back([&, spelling] {
      for (int i = 0; i < 100; ++i) {
        auto lock = PathLock::take(fs, spelling);
        EXPECT_TRUE(lock) << lock.error().message();
        most = std::max(most.load(), ++inside);
        {
          // Taken again by its holder; still excludes the others after.
          auto again = PathLock::take(fs, spelling);
          EXPECT_TRUE(again);
        }
        most = std::max(most.load(), inside.load());
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  return most.load();
}

TEST(PathLock, OneHolderAtATimeUnderEverySpelling) {
  MemoryFileSystem memory;
  EXPECT_EQ(most_holders(memory, {"db/a.skdb", "db/./a.skdb", "db//a.skdb", "x/../db/a.skdb"}), 1);
  // Another path, or the same path of another file system, is never held
  // up by a holder.
  MemoryFileSystem other;
  auto held = PathLock::take(memory, "db/a.skdb");
  ASSERT_TRUE(held);
  EXPECT_TRUE(PathLock::take(memory, "db/b.skdb"));
  EXPECT_TRUE(PathLock::take(other, "db/a.skdb"));

  const TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
  EXPECT_EQ(most_holders(FileSystem::platform(), {dir.file("a.skdb"), dir.file("./a.skdb"),
                                                  dir.file("sub/../a.skdb"), dir.file("link/a.skdb")}),
            1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.skdb.lock")));
}

TEST(PathLock, CanonicalPaths) {
  MemoryFileSystem fs;
  const std::string prefix = fs.canonical_path("");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data/a.skdb", "data/a.skdb"},   {"./data/./a.skdb", "data/a.skdb"},
      {"data//a.skdb", "data/a.skdb"},  {"data/x/../a.skdb", "data/a.skdb"},
      {"/data/a.skdb", "/data/a.skdb"}, {"../a.skdb", "../a.skdb"},
  };
  for (const auto& [path, canonical] : cases) EXPECT_EQ(fs.canonical_path(path), prefix + canonical) << path;

  const TempDir dir;
  FileSystem& platform = FileSystem::platform();
  const std::string real = std::filesystem::canonical(dir.path()).string() + "/a.skdb";
  EXPECT_EQ(platform.canonical_path(dir.file("a.skdb")), real);
  EXPECT_EQ(platform.canonical_path(dir.file(".//a.skdb")), real);
  // A directory that does not exist leaves the path as it is.
  EXPECT_EQ(platform.canonical_path(dir.file("none/a.skdb")), dir.file("none/a.skdb"));
}

// The lock of another process is an open file description of the lock file
// with an advisory lock: a writer waits for it, and a lock file without one
// (left behind by a crash, even read-only and not empty) stops nothing.
TEST(PathLock, WaitsForTheAdvisoryLockOfAnotherHolder) {
  const TempDir dir;
  FileSystem& fs = FileSystem::platform();
  const std::string path = dir.file("a.skdb");
  {
    std::FILE* stale = std::fopen(Database::lock_path(path).c_str(), "w");
    ASSERT_NE(stale, nullptr);
    std::fputs("12345\n", stale);
    std::fclose(stale);
    std::filesystem::permissions(Database::lock_path(path), std::filesystem::perms::owner_read);
  }
  ASSERT_TRUE(Database::create(fs, path, graph::GraphStore(), {}));
  EXPECT_FALSE(std::filesystem::exists(Database::lock_path(path)));
  auto opened = Database::read_for_load(fs, path);
  ASSERT_TRUE(opened);

  auto other = fs.lock_file(Database::lock_path(path));
  ASSERT_TRUE(other);
  std::atomic<bool> released{false};
  std::atomic<bool> taken_before_release{false};
  std::thread writer([&] {
    auto lock = PathLock::take(fs, dir.file("./a.skdb"));
    ASSERT_TRUE(lock);
    taken_before_release = !released.load();
  });
  // Long enough for the writer to reach the lock nearly always; the test
  // holds whichever comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  other->reset();
  writer.join();
  EXPECT_FALSE(taken_before_release.load());
  EXPECT_FALSE(std::filesystem::exists(Database::lock_path(path)));
}

TEST(PathLock, SavesAndBlobWritesOfOneFileTakeTurns) {
  const TempDir dir;
  const std::string path = dir.file("users.skdb");
  FileSystem& fs = FileSystem::platform();
  const graph::GraphStore g = testing::random_graph(3, 200, 300);
  const graph::GraphStore h = testing::random_graph(4, 300, 200);
  ASSERT_TRUE(Database::create(fs, path, g, {}));
  // Two saves at once would otherwise write one temporary file together.
  std::thread saver([&] {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(Database::create(fs, path, g, std::vector<uint8_t>{'s'}));
  });
  std::thread other_saver([&] {
    for (int i = 0; i < 15; ++i)
      EXPECT_TRUE(Database::create(fs, dir.file("./users.skdb"), h, std::vector<uint8_t>{'t'}));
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
}

}  // namespace
}  // namespace core::storage::tests::path_lock_test
