/*
 * Runs the platform layer against the real system: file calls, futexes, clocks and memory figures.
 * The file calls return a negative errno on failure, and descriptors are held in FileDescriptor so
 * that leaving a scope closes them. Each file test works in its own TempDir, so the tests do not
 * meet on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/platform/clock.h"
#include "core/platform/futex.h"
#include "core/platform/memory.h"
#include "core/platform/syscalls.h"
#include "core/tests/temp_dir.h"

namespace core::platform::tests::platform_test {
namespace {

namespace sc = syscalls;

using core::testing_support::TempDir;

TEST(Syscalls, WriteReadSeekTruncateRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("a.bin");
  {
    sc::FileDescriptor fd(sc::open(path, sc::OpenMode::ReadWriteCreateTruncate));
    ASSERT_TRUE(fd.valid());
    const std::string data(100000, 'z');
    ASSERT_EQ(sc::write_all(fd.get(), data.data(), data.size()), 0);
    // Writing past the end leaves zeros in between.
    ASSERT_EQ(sc::lseek(fd.get(), 200000), 200000);
    ASSERT_EQ(sc::write_all(fd.get(), "!", 1), 0);
    ASSERT_EQ(sc::fsync(fd.get()), 0);
    sc::FileStatus st;
    ASSERT_EQ(sc::fstat(fd.get(), st), 0);
    EXPECT_EQ(st.size, 200001u);
    EXPECT_TRUE(st.is_regular);
  }
  sc::FileDescriptor fd(sc::open(path, sc::OpenMode::ReadWrite));
  ASSERT_TRUE(fd.valid());
  std::string back(300000, '?');
  // Asking for more than the file holds is no error: the count returned is what was there up to
  // the end.
  EXPECT_EQ(sc::read_full(fd.get(), back.data(), back.size()), 200001);
  EXPECT_EQ(back[99999], 'z');
  EXPECT_EQ(back[100000], '\0');
  EXPECT_EQ(back[200000], '!');
  ASSERT_EQ(sc::ftruncate(fd.get(), 10), 0);
  sc::FileStatus st;
  ASSERT_EQ(sc::stat(path, st), 0);
  EXPECT_EQ(st.size, 10u);
}

TEST(Syscalls, ErrorsAreNegativeErrno) {
  TempDir dir;
  sc::FileStatus st;
  EXPECT_EQ(sc::stat(dir.file("missing"), st), -ENOENT);
  EXPECT_EQ(sc::open(dir.file("missing"), sc::OpenMode::ReadOnly), -ENOENT);
  // A zero byte inside a path is refused, because a C string would end there and name the file "a"
  // instead.
  EXPECT_EQ(sc::open(std::string_view("a\0b", 3), sc::OpenMode::ReadOnly), -EINVAL);
  EXPECT_EQ(sc::rename(dir.file("missing"), dir.file("other")), -ENOENT);
  EXPECT_LT(sc::unlink(dir.file("missing")), 0);
  std::vector<std::string> names;
  EXPECT_EQ(sc::list_directory(dir.file("missing"), names), -ENOENT);
  EXPECT_EQ(sc::fsync_directory(dir.file("missing")), -ENOENT);
  {
    sc::FileDescriptor fd(sc::open(dir.file("plain"), sc::OpenMode::WriteCreateTruncate));
    ASSERT_TRUE(fd.valid());
  }
  EXPECT_EQ(sc::fsync_directory(dir.file("plain")), -ENOTDIR);
}

TEST(Syscalls, DirectoriesRenameAndListing) {
  TempDir dir;
  const std::string sub = dir.file("x/y/z");
  ASSERT_EQ(sc::make_directories(sub), 0);
  // The repeat is deliberate: directories that already exist count as success.
  ASSERT_EQ(sc::make_directories(sub), 0);
  sc::FileStatus st;
  ASSERT_EQ(sc::stat(sub, st), 0);
  EXPECT_TRUE(st.is_directory);
  {
    sc::FileDescriptor fd(sc::open(dir.file("a.tmp"), sc::OpenMode::WriteCreateTruncate));
    ASSERT_TRUE(fd.valid());
  }
  ASSERT_EQ(sc::rename(dir.file("a.tmp"), dir.file("a.skdb")), 0);
  ASSERT_EQ(sc::fsync_directory(dir.path()), 0);
  std::vector<std::string> names;
  ASSERT_EQ(sc::list_directory(dir.path(), names), 0);
  // The system lists entries in no fixed order, so they are sorted before the comparison. The
  // listing leaves out "." and ".." and does not descend into x.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.skdb", "x"}));
  EXPECT_EQ(sc::unlink(dir.file("a.skdb")), 0);
}

// The advisory lock of a file: a second open file description waits for it;
// a holder that removes the file before letting go sends the waiter to the
// file that has the name then; a file nobody holds (left behind by a crash)
// is locked at once.
TEST(Syscalls, LockFile) {
  TempDir dir;
  const std::string path = dir.file("a.lock");
  {
    // Leaves a file with content but no holder. Its 3 bytes later tell it apart from the new,
    // empty file.
    sc::FileDescriptor stale(sc::open(path, sc::OpenMode::WriteCreateTruncate));
    ASSERT_EQ(sc::write_all(stale.get(), "pid", 3), 0);
  }
  sc::FileDescriptor held(sc::lock_file(path));
  ASSERT_TRUE(held.valid());
  std::atomic<bool> released{false};
  std::atomic<bool> early{false};
  sc::FileStatus locked{};
  std::thread waiter([&] {
    sc::FileDescriptor fd(sc::lock_file(path));
    ASSERT_TRUE(fd.valid());
    // Taken as soon as the lock is granted: if `released` is still false here, two holders had the
    // lock at once.
    early = !released.load();
    ASSERT_EQ(sc::fstat(fd.get(), locked), 0);
  });
  // Gives the waiter time to block on the held file. One that arrives later must still pass the
  // same checks, so a slow machine does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  released = true;
  // The name is removed while the lock is still held, so the waiter, once let in on the old file,
  // has to notice that the name no longer leads to it. With the lock released first, the waiter
  // could rightly keep the old file and its 3 bytes.
  ASSERT_EQ(sc::unlink(path), 0);
  held.reset();
  waiter.join();
  EXPECT_FALSE(early.load());
  // The waiter holds a new, empty file under the name, not the removed one.
  sc::FileStatus named{};
  ASSERT_EQ(sc::stat(path, named), 0);
  EXPECT_EQ(locked.size, 0u);
  EXPECT_EQ(sc::lock_file(dir.file("none/a.lock")), -ENOENT);

  std::string real;
  // A missing component is an error even though the ".." after it would cancel it out in the text.
  ASSERT_EQ(sc::real_path(dir.file("./none/.."), real), -ENOENT);
  ASSERT_EQ(sc::real_path(dir.file("."), real), 0);
  EXPECT_EQ(real, std::filesystem::canonical(dir.path()).string());
}

TEST(Futex, WakeReleasesAWaiter) {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> woke{false};
  // The wait sits in a loop because it may return without a wake-up. If the store comes first, the
  // word no longer equals 0 and the wait returns at once, so nothing is missed.
  std::thread waiter([&] {
    while (word.load() == 0) futex_wait(&word, 0);
    woke = true;
  });
  // The word must change before the wake; the other way round, the waiter could see 0 again and
  // sleep with no wake-up left to come.
  word.store(1);
  futex_wake(&word, 1);
  waiter.join();
  EXPECT_TRUE(woke.load());
  // A word that differs from the expected value returns at once.
  futex_wait(&word, 0);
}

TEST(Clock, WallAndMonotonic) {
  const auto t = clock::wall_now();
  EXPECT_GT(t.seconds, 1'700'000'000);  // after 2023
  EXPECT_LT(t.nanoseconds, 1'000'000'000u);
  const uint64_t a = clock::monotonic_nanos();
  const uint64_t b = clock::monotonic_nanos();
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_LE(a, b);
}

TEST(Memory, FiguresAreConsistent) {
  const auto totals = mem::page_totals();
  EXPECT_GT(totals.total, 0u);
  EXPECT_LE(totals.free, totals.total);
  EXPECT_GT(mem::memory_in_use(), 0u);
  EXPECT_LE(mem::memory_in_use(), mem::total_memory());
  EXPECT_FALSE(mem::use_db_heap());
  {
    mem::DbHeapScope scope;
    EXPECT_TRUE(mem::use_db_heap());
    {
      // Leaving the inner scope must bring back the value it found, which is on; only the end of
      // the outer scope turns the switch off.
      mem::DbHeapScope nested;
      EXPECT_TRUE(mem::use_db_heap());
    }
    EXPECT_TRUE(mem::use_db_heap());
  }
  EXPECT_FALSE(mem::use_db_heap());
}

}  // namespace
}  // namespace core::platform::tests::platform_test
