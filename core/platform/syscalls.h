#pragma once

// File calls. Every call returns a non-negative result on success and a
// negative errno on failure (StorageError::io turns that into the storage
// error). Interrupted calls are retried here, never by the caller. Paths are
// plain UTF-8 texts without NUL bytes (a path holding one fails with
// -EINVAL).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::platform::syscalls {

enum class OpenMode {
  ReadOnly,
  ReadWrite,
  WriteCreateTruncate,
  ReadWriteCreateTruncate,
  ReadWriteCreate,
};

enum class FileKind { Regular, Directory, Fifo, CharacterDevice, BlockDevice, Socket, SymbolicLink, Unknown };

struct FileStatus {
  uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  FileKind kind = FileKind::Unknown;
};

// How a message names a kind of file ("a FIFO", "a character device").
[[nodiscard]] std::string_view kind_text(FileKind kind);

// The space of a file system, in bytes.
struct FsSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // what an unprivileged writer may still use
};

// The platform's text for an errno value, positive or negative ("No such
// file or directory").
[[nodiscard]] std::string error_text(int errno_value);

// A descriptor, created with permission bits 0666 (less the umask): files
// hold data, never programs. Opening never waits for another party (a FIFO
// without a writer, or without a reader when opened for writing only, would
// block the open for ever): a regular file or directory comes back as a
// blocking descriptor, anything else stays non-blocking, so that a read
// that would wait fails with -EAGAIN and its reader bounds the wait
// (wait_readable).
[[nodiscard]] int open(std::string_view path, OpenMode mode);
[[nodiscard]] int stat(std::string_view path, FileStatus& out);
[[nodiscard]] int fstat(int fd, FileStatus& out);
// Bytes read, 0 at end of file; possibly fewer than asked.
[[nodiscard]] int64_t read(int fd, void* buf, size_t len);
// Waits up to `timeout_nanos` until a read of `fd` would not wait (data,
// its end, or an error to report): 1 then, 0 when the time ran out, or a
// negative errno.
[[nodiscard]] int wait_readable(int fd, uint64_t timeout_nanos);
// Bytes written, possibly fewer than asked.
[[nodiscard]] int64_t write(int fd, const void* buf, size_t len);
// The new position, counted from the start (whence 0).
[[nodiscard]] int64_t lseek(int fd, int64_t offset);
[[nodiscard]] int ftruncate(int fd, uint64_t length);
[[nodiscard]] int fsync(int fd);
[[nodiscard]] int rename(std::string_view from, std::string_view to);
int unlink(std::string_view path);
void close(int fd);

// A descriptor of the file at `path` (created when missing) on which the
// caller holds an exclusive advisory lock (flock), waiting up to 30 s while
// another open file description holds one (then -EWOULDBLOCK). The lock ends when
// the descriptor is closed, and with the process, so a file left behind by a
// holder that crashed holds no lock. A holder may remove the file before it
// closes the descriptor: a waiter that then gets the lock of the removed
// file starts over on the file that has the name now.
[[nodiscard]] int lock_file(std::string_view path);
// The absolute path without symbolic links, "." or ".." of an existing file
// or directory.
[[nodiscard]] int real_path(std::string_view path, std::string& out);

// The space of the file system holding `path`.
[[nodiscard]] int fs_space(std::string_view path, FsSpace& out);
// Makes a directory's entries (a rename or a new file) durable.
[[nodiscard]] int fsync_directory(std::string_view path);
// Creates a directory (and its missing parents); an existing one is fine.
[[nodiscard]] int make_directories(std::string_view path);
// The names in a directory, without "." and "..", in no particular order.
// `opened` (when given) tells a failure to open the directory from one while
// reading it; after the latter, `names` holds the entries read before it.
[[nodiscard]] int list_directory(std::string_view path, std::vector<std::string>& names,
                                 bool* opened = nullptr);

// Loops over read until `len` bytes arrived or the file ended; returns the
// bytes read (less than len only at end of file) or a negative errno.
[[nodiscard]] int64_t read_full(int fd, void* buf, size_t len);
// read_full at `offset`, leaving the file position as it is: several
// threads may read one descriptor at once.
[[nodiscard]] int64_t pread_full(int fd, void* buf, size_t len, uint64_t offset);
// Loops over write until all `len` bytes are written; a write of 0 bytes is a
// failure (-EIO). Returns 0 or a negative errno.
[[nodiscard]] int write_all(int fd, const void* buf, size_t len);

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace core::platform::syscalls
