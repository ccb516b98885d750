#pragma once

// Serialises the writers of one database file: creating or saving a
// database, a checkpoint, the auxiliary blob write and the file-system half
// of opening each hold the path's lock while they run, so none of them sees
// another's half-written temporary file, log or header.
//
// Two levels. Within the process, holders take turns by the file system's
// canonical path (FileSystem::canonical_path), so "D/a.skdb" and
// "D/./a.skdb" are one lock. Between processes, the first holder in the
// process also takes the advisory lock of the lock file beside the database
// (Database::lock_path) and removes that file when it lets go; a lock file
// that a crashed process left behind holds no lock and stops nothing.
//
// A thread that holds a path's lock may take it again (a save that reads
// what it stores under the lock, then calls a writer that takes it too); a
// lock is released by the thread that took it, and the file system must
// outlive it.

#include <string>
#include <string_view>

#include "core/storage/file_system.h"
#include "core/storage_error.h"

namespace core::storage {

class PathLock {
 public:
  // Blocks until no other holder, in this process or another, has `path`
  // locked; another process is waited for a bounded time (the file system's
  // lock_file; the wait is told as it goes, core/platform/lock_wait.h), then
  // this fails with an error that locked_elsewhere tells, naming the holder
  // when the system tells it.
  // Fails (Io) when the lock file cannot be opened or locked; then nothing
  // is held.
  [[nodiscard]] static StorageResult<PathLock> take(FileSystem& fs, std::string_view path);

  ~PathLock();
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&&) = delete;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  explicit PathLock(std::string key) : key_(std::move(key)) {}

  std::string key_;  // empty once moved from
};

// The error of a take that gave up waiting for another process.
[[nodiscard]] bool locked_elsewhere(const StorageError& error);

}  // namespace core::storage
