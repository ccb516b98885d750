#pragma once

// The file operations the database files need, behind an interface so that
// tests can fail the n-th write or sync, or take the state of the disk at any
// moment (MemoryFileSystem). FileSystem::platform() is the real one, built on
// core/platform's file calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/syscalls.h"
#include "core/storage_error.h"

namespace core::storage {

using OpenMode = platform::syscalls::OpenMode;
using FileStatus = platform::syscalls::FileStatus;
using FileKind = platform::syscalls::FileKind;

// The names in a directory (without "." and ".."), in the order the file
// system gives them. `error` is set when reading stopped early; `names` then
// holds the entries read before.
struct DirectoryListing {
  std::vector<std::string> names;
  std::optional<StorageError> error;
};

// An open file with a current position. Destroying it closes the file. One
// thread at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads at the position until `out` is full or the file ends; returns the
  // bytes read (fewer than asked only at the end of the file).
  [[nodiscard]] virtual StorageResult<size_t> read(std::span<uint8_t> out) = 0;
  // Reads from `offset` until `out` is full or the file ends, leaving the
  // position as it is; returns the bytes read. Several threads may call it
  // at once while nothing else uses the file.
  [[nodiscard]] virtual StorageResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // Writes all of `bytes` at the position; past the end the file grows and
  // the gap reads as zeros.
  [[nodiscard]] virtual StorageResult<void> write(std::span<const uint8_t> bytes) = 0;
  // Moves the position to `offset` from the start.
  [[nodiscard]] virtual StorageResult<void> seek(uint64_t offset) = 0;
  // Sets the length; a longer length appends zeros.
  [[nodiscard]] virtual StorageResult<void> truncate(uint64_t length) = 0;
  // Once this succeeds, everything written before it survives a crash.
  [[nodiscard]] virtual StorageResult<void> sync() = 0;
  [[nodiscard]] virtual StorageResult<uint64_t> size() = 0;
};

// An exclusive advisory lock on a file, held until it is destroyed (see
// FileSystem::lock_file).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Io when the path names something other than a regular file (a FIFO, a
  // device): the open never waits for another party.
  [[nodiscard]] virtual StorageResult<std::unique_ptr<File>> open(std::string_view path, OpenMode mode) = 0;
  // The file's size; an error (Io) when it does not exist.
  [[nodiscard]] virtual StorageResult<uint64_t> file_size(std::string_view path) = 0;
  [[nodiscard]] virtual StorageResult<void> remove(std::string_view path) = 0;
  [[nodiscard]] virtual StorageResult<void> rename(std::string_view from, std::string_view to) = 0;
  // Makes the names in a directory (new, renamed or removed files) durable.
  [[nodiscard]] virtual StorageResult<void> sync_directory(std::string_view path) = 0;
  // Size and type of a file or directory; Io when it does not exist.
  [[nodiscard]] virtual StorageResult<FileStatus> status(std::string_view path) = 0;
  // Io when the directory cannot be opened.
  [[nodiscard]] virtual StorageResult<DirectoryListing> list_directory(std::string_view path) = 0;
  // Creates a directory and its missing parents; one that exists is fine.
  [[nodiscard]] virtual StorageResult<void> make_directories(std::string_view path) = 0;

  // Takes the exclusive advisory lock of the file at `path` (created when
  // missing), waiting a bounded time while another holder has it (then an
  // Io error of EWOULDBLOCK). Destroying it removes the file, then unlocks.
  // A file left behind by a holder that crashed holds no lock.
  [[nodiscard]] virtual StorageResult<std::unique_ptr<FileLock>> lock_file(std::string_view path) = 0;
  // One text for every spelling of a path that names the same place in this
  // file system ("D/a.skdb", "D/./a.skdb", a symbolic link to D): writers in
  // one process take turns by it. Never fails; a path whose directory cannot
  // be resolved comes back as given.
  [[nodiscard]] virtual std::string canonical_path(std::string_view path) = 0;

  // The operating system's file system; lives as long as the process.
  [[nodiscard]] static FileSystem& platform();
};

// The directory that holds `path` ("." for a bare file name).
[[nodiscard]] std::string parent_directory(std::string_view path);
// `dir` and `name` joined by one slash.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The last component of a path (all of it when it holds no slash).
[[nodiscard]] std::string_view path_file_name(std::string_view path);

// The extension of a path's last component: what follows its last dot, when
// that dot is not the component's first character ("a.skdb" has "skdb";
// ".skdb" and "a" have none).
[[nodiscard]] std::optional<std::string_view> path_extension(std::string_view path);
// The last component without its extension and that dot.
[[nodiscard]] std::string_view path_stem(std::string_view path);
// `path` with its extension replaced by `extension`, or with "." and
// `extension` appended when it has none ("db/movies.skdb" and "db/movies"
// both give "db/movies.skdb.lock" for "skdb.lock").
[[nodiscard]] std::string with_extension(std::string_view path, std::string_view extension);

// The whole content of the file at `path`, read in pieces in parallel on the
// calling thread's pool (core/parallel); Io when it cannot be read whole
// (ENOMEM when there is no memory for it).
[[nodiscard]] StorageResult<std::vector<uint8_t>> read_whole_file(FileSystem& fs, std::string_view path);

}  // namespace core::storage
