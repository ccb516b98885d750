/*
 * Wraps the system's file calls so that a failure comes back as a negative errno value, with
 * interrupted calls repeated by one helper. Paths are copied to gain a terminating NUL, and one
 * with a NUL inside is refused before any system call. The loops for whole reads and writes, the
 * directory functions and the file lock build on these wrappers. The lock polls flock under a
 * deadline and reports a long wait through an installed notice, for which the code at the end
 * looks up the holder in /proc/locks.
 */
#include "core/platform/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/platform/lock_wait.h"
#include "core/util/checked.h"
#include "core/util/function_ref.h"

namespace core::platform::syscalls {

namespace {

// A NUL-terminated copy of a path; empty when the path holds a NUL byte.
bool c_path(std::string_view path, std::string& out) {
  // The system would stop at the NUL and act on a shorter name than the caller gave.
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

// Repeats the call while signals interrupt it and folds result and errno into one value: -1 with
// ENOENT becomes -2. The call's own type is kept, so a 64-bit byte count is not narrowed.
template <typename F>
auto retry(F&& call) {
  for (;;) {
    auto r = call();
    if (r >= 0) return static_cast<decltype(r)>(r);
    if (errno != EINTR) return static_cast<decltype(r)>(-errno);
  }
}

// How long lock_file waits for another holder: far longer than any one
// write of a database file takes, short enough that a process started on
// files another process keeps locked fails instead of waiting for ever.
constexpr uint64_t kLockPatienceNanos = 30'000'000'000;
// Used as tv_nsec alone, so it must stay below 1,000,000,000, or nanosleep refuses it and the loop
// spins.
constexpr long kLockPollNanos = 20'000'000;
// After this long a wait is made known (lock_wait.h): a wait the user can
// notice is never silent.
constexpr uint64_t kLockNoticeNanos = 1'000'000'000;

// Atomic, since one thread may install a notice while another waits for a lock.
std::atomic<LockWaitNotice> lock_wait_notice{nullptr};

// flock(LOCK_EX) on `fd`, tried until `deadline` (monotonic nanoseconds);
// -EWOULDBLOCK once it has passed with the lock still held elsewhere.
// `waiting` is called with the time after each refusal.
int flock_until(int fd, uint64_t deadline, util::FunctionRef<void(uint64_t)> waiting) {
  for (;;) {
    // A blocking flock takes no time limit, so the lock is polled.
    const int r = retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (r != -EWOULDBLOCK) return r;
    const uint64_t now = clock::monotonic_nanos();
    // Checked only after a refusal: even a deadline already past allows one attempt, and waiting
    // always gets a time before the deadline.
    if (now >= deadline) return r;
    waiting(now);
    struct timespec pause {};
    pause.tv_nsec = kLockPollNanos;
    ::nanosleep(&pause, nullptr);
  }
}

void fill_status(const struct stat& st, FileStatus& out) {
  // The size is signed in the system's structure; a negative one would turn into a huge unsigned
  // number.
  out.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  const mode_t type = st.st_mode & S_IFMT;
  out.kind = type == S_IFREG    ? FileKind::Regular
             : type == S_IFDIR  ? FileKind::Directory
             : type == S_IFIFO  ? FileKind::Fifo
             : type == S_IFCHR  ? FileKind::CharacterDevice
             : type == S_IFBLK  ? FileKind::BlockDevice
             : type == S_IFSOCK ? FileKind::Socket
             : type == S_IFLNK  ? FileKind::SymbolicLink
                                : FileKind::Unknown;
}

}  // namespace

std::string error_text(int errno_value) {
  // strerror_r (GNU form) may return a static string or fill the buffer.
  char buf[256];
  // Takes either sign, so the negative results of the functions below can be passed as they are.
  return strerror_r(std::abs(errno_value), buf, sizeof buf);
}

std::string_view kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Regular:
      return "a regular file";
    case FileKind::Directory:
      return "a directory";
    case FileKind::Fifo:
      return "a FIFO";
    case FileKind::CharacterDevice:
      return "a character device";
    case FileKind::BlockDevice:
      return "a block device";
    case FileKind::Socket:
      return "a socket";
    case FileKind::SymbolicLink:
      return "a symbolic link";
    case FileKind::Unknown:
      // With no default label the compiler can warn about an enumerator left out, and a value
      // outside the enumeration still gets the text below.
      break;
  }
  return "a file of unknown kind";
}

int open(std::string_view path, OpenMode mode) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  // O_NONBLOCK keeps the open from hanging on a FIFO with nobody at the other end: reading opens
  // at once, writing fails with ENXIO. It is cleared below for regular files and directories and
  // stays set for other kinds, whose reads may then give -EAGAIN.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case OpenMode::ReadOnly:
      flags |= O_RDONLY;
      break;
    case OpenMode::ReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::WriteCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::ReadWriteCreateTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::ReadWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
  }
  const int fd = retry([&] { return ::open(p.c_str(), flags, 0666); });
  if (fd < 0) return fd;
  struct stat st {};
  int r = retry([&] { return ::fstat(fd, &st); });
  if (r == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    // F_SETFL replaces the status flags as a set, so the present ones are read first and only
    // O_NONBLOCK is taken out.
    r = retry([&] { return ::fcntl(fd, F_GETFL); });
    if (r >= 0) {
      const int status_flags = r & ~O_NONBLOCK;
      r = retry([&] { return ::fcntl(fd, F_SETFL, status_flags); });
    }
  }
  // The caller gets no descriptor on failure, so it is closed here; r already holds the error.
  if (r < 0) {
    close(fd);
    return r;
  }
  return fd;
}

// Follows symbolic links: a link reports its target's kind, and a dangling one gives -ENOENT. On
// failure out stays as it was.
int stat(std::string_view path, FileStatus& out) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  struct stat st {};
  const int r = retry([&] { return ::stat(p.c_str(), &st); });
  if (r == 0) fill_status(st, out);
  return r;
}

int fstat(int fd, FileStatus& out) {
  struct stat st {};
  const int r = retry([&] { return ::fstat(fd, &st); });
  if (r == 0) fill_status(st, out);
  return r;
}

int64_t read(int fd, void* buf, size_t len) {
  return retry([&] { return static_cast<int64_t>(::read(fd, buf, len)); });
}

// Returns 1 when there is something to read or report, 0 when the time is up, or a negative errno.
// The deadline is fixed once, so signals do not lengthen the wait.
int wait_readable(int fd, uint64_t timeout_nanos) {
  const uint64_t deadline = clock::monotonic_nanos() + timeout_nanos;
  for (;;) {
    const uint64_t now = clock::monotonic_nanos();
    // Whole milliseconds, rounded up, so the wait never ends early.
    const uint64_t left_ms = now >= deadline ? 0 : (deadline - now + 999'999) / 1'000'000;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // One poll lasts a minute at most, which keeps the number within int; a wait of 150 s takes
    // polls of 60, 60 and 30 s.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(left_ms, 60'000)));
    // Poll also reports a hang-up or an error without being asked; the caller's next read then
    // shows it.
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -errno;
    // now was taken before the poll, so the wait ends with one last poll of 0 ms, and a timeout of
    // 0 still looks once.
    if (r == 0 && now >= deadline) return 0;
  }
}

int64_t write(int fd, const void* buf, size_t len) {
  return retry([&] { return static_cast<int64_t>(::write(fd, buf, len)); });
}

int64_t lseek(int fd, int64_t offset) {
  return retry([&] { return static_cast<int64_t>(::lseek(fd, offset, SEEK_SET)); });
}

int ftruncate(int fd, uint64_t length) {
  // off_t is signed, so a greater length would become negative in the cast.
  if (length > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  return retry([&] { return ::ftruncate(fd, static_cast<off_t>(length)); });
}

int fsync(int fd) {
  return retry([&] { return ::fsync(fd); });
}

int rename(std::string_view from, std::string_view to) {
  std::string a, b;
  if (!c_path(from, a) || !c_path(to, b)) return -EINVAL;
  return retry([&] { return ::rename(a.c_str(), b.c_str()); });
}

int unlink(std::string_view path) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  return retry([&] { return ::unlink(p.c_str()); });
}

void close(int fd) {
  // Retrying close after EINTR may close a descriptor another thread opened.
  ::close(fd);
}

int fs_space(std::string_view path, FsSpace& out) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  struct statvfs st {};
  const int r = retry([&] { return ::statvfs(p.c_str(), &st); });
  if (r == 0) {
    // Block counts are in units of f_frsize; f_bsize stands in where that is 0.
    const uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    out.total = util::saturating_mul(static_cast<uint64_t>(st.f_blocks), block);
    // f_bavail leaves out the blocks reserved for the superuser, so this is what an ordinary
    // process can fill.
    out.free = util::saturating_mul(static_cast<uint64_t>(st.f_bavail), block);
  }
  return r;
}

// Syncing a file does not cover its name: after a create or rename the directory needs its own
// sync for the entry to outlast a power cut.
int fsync_directory(std::string_view path) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  const int fd = retry([&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fd;
  // This namespace's fsync: retried after EINTR, a negative errno on
  // failure (the bare system call would give -1 and leave errno).
  const int r = syscalls::fsync(fd);
  syscalls::close(fd);
  return r;
}

// Returns the open descriptor that carries the lock; the caller keeps it while it needs the lock,
// and closing it lets go. One deadline covers all rounds, so a file that keeps being replaced does
// not renew the patience.
int lock_file(std::string_view path) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  const uint64_t begun = clock::monotonic_nanos();
  const uint64_t deadline = begun + kLockPatienceNanos;
  bool told = false;
  const auto tell = [&](uint64_t now) {
    // told outlives a round, so one call gives at most one notice; given after 1 s, it reports
    // about 29,000 ms left.
    if (told || now - begun < kLockNoticeNanos) return;
    told = true;
    if (const LockWaitNotice notice = lock_wait_notice.load())
      notice(path, lock_holder(path), (deadline - now) / 1'000'000);
  };
  for (;;) {
    // Read-only is enough for flock, so a lock file without write
    // permission left behind by another user still opens; non-blocking, so
    // that a FIFO at the name cannot hold the open (nothing reads it).
    const int fd =
        retry([&] { return ::open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (fd < 0) return fd;
    struct stat held {};
    struct stat named {};
    int r = flock_until(fd, deadline, tell);
    if (r == 0) r = retry([&] { return ::fstat(fd, &held); });
    if (r == 0) r = retry([&] { return ::stat(p.c_str(), &named); });
    // flock holds the file, not its name. If the name now leads to a new file, others could lock
    // that one at the same time, so the lock counts only when device and inode agree. The open
    // descriptor keeps the old inode number from being reused meanwhile.
    if (r == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) return fd;
    syscalls::close(fd);
    // The holder removed the file (or another took its name) while this
    // waited: lock the file that has the name now.
    if (r != 0 && r != -ENOENT) return r;
  }
}

int real_path(std::string_view path, std::string& out) {
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  // Given a null buffer, realpath allocates the result, which is freed below.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return -errno;
  out.assign(resolved);
  std::free(resolved);
  return 0;
}

int make_directories(std::string_view path) {
  std::string p;
  if (!c_path(path, p) || p.empty()) return -EINVAL;
  // Starting at 1 skips a leading slash, which would give an empty prefix: "/a/b" makes "/a", then
  // "/a/b". A doubled slash only repeats a mkdir that ends in EEXIST.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    const std::string prefix = p.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
  }
  // EEXIST also comes when a file of another kind has the name, so the full path is checked to be
  // a directory.
  FileStatus st;
  const int r = stat(p, st);
  if (r < 0) return r;
  return st.is_directory ? 0 : -ENOTDIR;
}

int list_directory(std::string_view path, std::vector<std::string>& names, bool* opened) {
  // Lets the caller tell a directory that could not be opened from one that failed while being
  // read; in the second case names holds the entries read so far.
  if (opened != nullptr) *opened = false;
  std::string p;
  if (!c_path(path, p)) return -EINVAL;
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return -errno;
  if (opened != nullptr) *opened = true;
  names.clear();
  for (;;) {
    // readdir returns null both at the end and on failure, and the end leaves errno alone, so only
    // a zero set beforehand tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Saved first, since closedir may change errno.
  const int err = errno;
  ::closedir(dir);
  return err != 0 ? -err : 0;
}

// One read may give less than asked, so this goes on until len bytes or the end of the file; a
// smaller result means the file ended. An error hides how much was read before it.
int64_t read_full(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const int64_t n = read(fd, p + done, len - done);
    if (n < 0) return n;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// As read_full, but from a given offset and without moving the descriptor's file position.
int64_t pread_full(int fd, void* buf, size_t len, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    // The first round refuses an offset above INT64_MAX, so the sum cannot wrap in later ones.
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
    const auto at = static_cast<off_t>(offset + done);
    const int64_t n = retry([&] { return static_cast<int64_t>(::pread(fd, p + done, len - done, at)); });
    if (n < 0) return n;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int write_all(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const int64_t n = write(fd, p + done, len - done);
    if (n < 0) return static_cast<int>(n);
    // No progress without an error would otherwise repeat for ever.
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace core::platform::syscalls

namespace core::platform {

namespace {

// The whole of a small file of the system (/proc), "" when it cannot be read.
std::string read_system_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (;;) {
    // Files in /proc do not tell their length beforehand, so the text is gathered until nothing
    // more comes.
    const int64_t n = syscalls::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  syscalls::close(fd);
  return text;
}

}  // namespace

std::optional<LockHolder> lock_holder(std::string_view path) {
  std::string p;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  p.assign(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF",
  // a waiter's with "->" after the number; the device in hexadecimal.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  const std::string table = read_system_file("/proc/locks");
  std::string_view rest = table;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view words[6];
    size_t count = 0;
    while (count < 6) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      // The last word has no space after it; min turns npos into the line's end.
      const size_t stop = std::min(line.find(' '), line.size());
      words[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    // In a waiter's line "->" is the second word and shifts the others, so this test passes over
    // waiters and leaves holders.
    if (count < 6 || words[1] != "FLOCK" || words[5] != file) continue;
    int64_t pid = 0;
    const auto [at, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
    // Without a positive process number there is no /proc entry to look up.
    if (ec != std::errc() || at != words[4].data() + words[4].size() || pid <= 0) continue;
    // The process may have ended since the table was read; the name is then empty and holder_text
    // gives the number alone.
    std::string name = read_system_file(fmt::format("/proc/{}/comm", pid).c_str());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return LockHolder{pid, std::move(name)};
  }
  return std::nullopt;
}

std::string holder_text(const std::optional<LockHolder>& holder) {
  if (!holder) return "another process";
  if (holder->name.empty()) return fmt::format("process {}", holder->pid);
  return fmt::format("process {} ({})", holder->pid, holder->name);
}

void set_lock_wait_notice(LockWaitNotice notice) { syscalls::lock_wait_notice.store(notice); }

}  // namespace core::platform
