/*
 * Renames an entry within one file system. Both paths are resolved first; then the disk file
 * system or the parent directory in memory makes the change, and the single result goes to errno.
 */
#include "kernel/fs/mem/mem_fs.h"
#include "kernel/syscalls/path_call.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
// Views carry their size and need no NUL, so sizes are compared first. Comparing bytes is enough
// because both paths are normalised.
bool same(fs::PathView a, fs::PathView b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    if (a.data[i] != b.data[i]) return false;
  }
  return true;
}

int32_t rename_paths(const char* old_text, const char* new_text) {
  ResolvedPath from, to;
  if (int32_t r = resolve_path(old_text, &from); r < 0) return r;
  if (int32_t r = resolve_path(new_text, &to); r < 0) return r;
  if (from.disk != to.disk) return -fd::kEXDEV;
  if (from.disk) return disk_rename(from, to);
  fs::PathView from_parent, from_name, to_parent, to_name;
  fs::split_parent(from.path, &from_parent, &from_name);
  fs::split_parent(to.path, &to_parent, &to_name);
  // Entries only move within one directory.
  if (!same(from_parent, to_parent)) return -fd::kEXDEV;
  if (from_name.size == 0 || to_name.size == 0) return -fd::kEINVAL;  // the root
  fs::mem::MemFs& memfs = fs::mem::mem_fs();
  // One lock hold covers finding the parent and renaming in it, so the pointer cannot go stale.
  sync::SpinGuard guard(memfs.lock());
  fs::mem::MemDir* parent = memfs.initialised() ? memfs.find_dir(from_parent) : nullptr;
  if (parent == nullptr) return -fd::kENOENT;
  return parent->rename_entry(from_name, to_name);
}
}  // namespace

int32_t rename(const char* old_path, const char* new_path) {
  int32_t result = rename_paths(old_path, new_path);
  set_errno(result);
  return result;
}

}  // namespace kernel::syscalls
