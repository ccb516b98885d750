/*
 * Fills a stat record from the disk file system or the in-memory one, as the resolved path
 * decides. A null record is refused before the path is looked at.
 */
#include "kernel/fs/mem/mem_fs.h"
#include "kernel/syscalls/path_call.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

int32_t stat(const char* path, fd::StatRecord* record) {
  ResolvedPath resolved;
  int32_t result = record == nullptr ? -fd::kEINVAL : resolve_path(path, &resolved);
  if (result == 0 && resolved.disk) {
    result = disk_stat(resolved, record);
  } else if (result == 0) {
    fs::mem::MemFs& memfs = fs::mem::mem_fs();
    sync::SpinGuard guard(memfs.lock());
    result = memfs.stat(resolved.path, record);
  }
  set_errno(result);
  return result;
}

}  // namespace kernel::syscalls
