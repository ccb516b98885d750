// symlink and readlink: symbolic links live only on "/data".

#include "kernel/fs/mem/mem_fs.h"
#include "kernel/syscalls/path_call.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

int32_t symlink(const char* target, const char* path) {
  ResolvedPath resolved;
  int32_t result = target == nullptr ? -fd::kEFAULT : resolve_path(path, &resolved);
  if (result == 0) result = resolved.disk ? disk_symlink(target, resolved) : -fd::kENOSYS;
  set_errno(result);
  return result;
}

int64_t readlink(const char* path, char* out, uint64_t size) {
  ResolvedPath resolved;
  int64_t result = resolve_path(path, &resolved);
  if (result == 0 && resolved.disk) {
    result = disk_readlink(resolved, out, size);
  } else if (result == 0) {
    // No links in memory: what exists is no link.
    fd::StatRecord record;
    fs::mem::MemFs& memfs = fs::mem::mem_fs();
    sync::SpinGuard guard(memfs.lock());
    result = memfs.stat(resolved.path, &record);
    if (result == 0) result = -fd::kEINVAL;
  }
  set_errno(static_cast<int32_t>(result));
  return result;
}

}  // namespace kernel::syscalls
