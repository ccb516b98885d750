#pragma once

// Serialises the writers of one database file within the process: creating
// or saving a database, a checkpoint, the auxiliary blob write and the
// file-system half of opening each hold the path's lock while they run, so
// none of them sees another's half-written temporary file, log or header.
// Paths are compared as given, byte for byte. A thread that holds a path's
// lock may take it again (a save that reads what it stores under the lock,
// then calls a writer that takes it too); a lock is released by the thread
// that took it.

#include <string>
#include <string_view>

namespace core::storage {

class PathLock {
 public:
  // Blocks until no other holder in the process has `path` locked.
  explicit PathLock(std::string_view path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string path_;
};

}  // namespace core::storage
