#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/syscalls.h"
#include "core/storage/file_system.h"
#include "core/tests/temp_dir.h"

namespace core::platform::tests::file_open_test {
namespace {

namespace sc = syscalls;
using namespace std::chrono_literals;

// Frees an open that blocks on a FIFO, so that a program whose open waits
// fails the test instead of hanging it: after a generous time it opens the
// FIFO for reading and writing, which gives a blocked open the other end.
class FifoRelease {
 public:
  explicit FifoRelease(std::string path)
      : path_(std::move(path)), thread_([this] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, 60s, [this] { return done_; })) return;
          released_ = true;
          held_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        }) {}
  ~FifoRelease() {
    finish();
    if (held_ >= 0) ::close(held_);
  }
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;

  // Whether an open had to be freed.
  bool finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> released_ = false;
  int held_ = -1;
  std::thread thread_;
};

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// An open of a FIFO that has no writer (or, to write only, no reader)
// would wait for ever: it comes back at once, non-blocking, so that its
// reader can bound the wait. Regular files stay blocking.
TEST(FileOpen, NeverWaitsForTheOtherEndOfAFifo) {
  const core::testing_support::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoRelease release(fifo);

  const sc::FileDescriptor reader(sc::open(fifo, sc::OpenMode::ReadOnly));
  ASSERT_TRUE(reader.valid()) << sc::error_text(reader.get());
  EXPECT_TRUE(nonblocking(reader.get()));
  // No writer yet: nothing to read, and no end to report either.
  EXPECT_EQ(sc::wait_readable(reader.get(), 50'000'000), 0);

  const sc::FileDescriptor writer(sc::open(fifo, sc::OpenMode::WriteCreateTruncate));
  ASSERT_TRUE(writer.valid()) << sc::error_text(writer.get());
  ASSERT_EQ(sc::write_all(writer.get(), "x", 1), 0);
  EXPECT_EQ(sc::wait_readable(reader.get(), 60'000'000'000), 1);
  char byte = 0;
  EXPECT_EQ(sc::read(reader.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(sc::read(reader.get(), &byte, 1), -EAGAIN);
  EXPECT_FALSE(release.finish());

  const std::string regular = dir.file("regular");
  std::ofstream(regular) << "y";
  const sc::FileDescriptor file(sc::open(regular, sc::OpenMode::ReadOnly));
  ASSERT_TRUE(file.valid());
  EXPECT_FALSE(nonblocking(file.get()));
}

TEST(FileOpen, AFifoWithoutAReaderIsNotOpenedForWriting) {
  const core::testing_support::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoRelease release(fifo);
  EXPECT_EQ(sc::open(fifo, sc::OpenMode::WriteCreateTruncate), -ENXIO);
  EXPECT_FALSE(release.finish());
}

// The lock file beside a database is opened without waiting too: a FIFO
// at its name is locked (and removed by its holder) like a file.
TEST(FileOpen, ALockFileThatIsAFifoDoesNotHoldTheTake) {
  const core::testing_support::TempDir dir;
  const std::string fifo = dir.file("a.skdb.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoRelease release(fifo);
  const sc::FileDescriptor lock(sc::lock_file(fifo));
  EXPECT_TRUE(lock.valid()) << sc::error_text(lock.get());
  EXPECT_FALSE(release.finish());
}

// The files of a database are regular files: anything else in their place
// is refused at the open, saying what it is, before a read could wait for
// ever (a FIFO) or never end (a device).
TEST(FileOpen, TheFileSystemOpensOnlyRegularFiles) {
  const core::testing_support::TempDir dir;
  const std::string fifo = dir.file("a.skdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir(dir.file("directory").c_str(), 0700);
  FifoRelease release(fifo);
  struct Case {
    std::string path;
    storage::OpenMode mode;
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases = {
      {fifo, storage::OpenMode::ReadOnly, fifo + " is a FIFO, not a regular file"},
      {fifo, storage::OpenMode::ReadWrite, fifo + " is a FIFO, not a regular file"},
      {"/dev/zero", storage::OpenMode::ReadOnly, "/dev/zero is a character device, not a regular file"},
      {dir.file("directory"), storage::OpenMode::ReadOnly,
       dir.file("directory") + " is a directory, not a regular file"},
      {dir.file("new"), storage::OpenMode::ReadWriteCreate, ""},
  };
  for (const Case& c : cases) {
    auto file = storage::FileSystem::platform().open(c.path, c.mode);
    if (c.error.empty()) {
      EXPECT_TRUE(file) << c.path << ": " << file.error().message();
    } else {
      ASSERT_FALSE(file) << c.path;
      EXPECT_EQ(file.error().message(), "I/O error: " + c.error);
    }
  }
  // And so a database read whole.
  auto read = storage::read_whole_file(storage::FileSystem::platform(), fifo);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "I/O error: " + fifo + " is a FIFO, not a regular file");
  EXPECT_FALSE(release.finish());
}

}  // namespace
}  // namespace core::platform::tests::file_open_test
