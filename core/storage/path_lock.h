#pragma once

// Serialises the writers of one database file within the process: creating
// or saving a database, a checkpoint, the auxiliary blob write and the
// file-system half of opening each hold the path's lock while they run, so
// none of them sees another's half-written temporary file, log or header.
// Paths are compared as given, byte for byte. Not reentrant: a thread that
// holds a path's lock must not take it again.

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
