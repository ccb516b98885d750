// mkdir, unlink and rmdir: one change in one directory, found by its path.

#include "kernel/fs/mem/mem_fs.h"
#include "kernel/syscalls/path_call.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
// Runs change(parent, name) on the parent directory of path under the
// MemFs lock (or the disk's call under DISK_FS); -2 for a missing parent.
template <typename F>
int32_t in_parent(const char* path, DiskChange on_disk, F change) {
  ResolvedPath resolved;
  int32_t result = resolve_path(path, &resolved);
  if (result == 0 && resolved.disk) {
    result = disk_change(resolved, on_disk);
  } else if (result == 0) {
    fs::PathView parent_path, name;
    fs::split_parent(resolved.path, &parent_path, &name);
    fs::mem::MemFs& memfs = fs::mem::mem_fs();
    sync::SpinGuard guard(memfs.lock());
    fs::mem::MemDir* parent = memfs.initialised() ? memfs.find_dir(parent_path) : nullptr;
    // The root has no parent entry: it exists already and is never removed.
    if (name.size == 0) {
      result = parent != nullptr ? -fd::kEEXIST : -fd::kENOENT;
    } else {
      result = parent != nullptr ? change(parent, name) : -fd::kENOENT;
    }
  }
  set_errno(result);
  return result;
}
}  // namespace

int32_t mkdir(const char* path, uint32_t) {
  return in_parent(path, DiskChange::Mkdir,
                   [](fs::mem::MemDir* parent, fs::PathView name) { return parent->make_dir(name); });
}

int32_t unlink(const char* path) {
  return in_parent(path, DiskChange::Unlink,
                   [](fs::mem::MemDir* parent, fs::PathView name) { return parent->remove_file(name); });
}

int32_t rmdir(const char* path) {
  return in_parent(path, DiskChange::Rmdir,
                   [](fs::mem::MemDir* parent, fs::PathView name) { return parent->remove_dir(name); });
}

}  // namespace kernel::syscalls
