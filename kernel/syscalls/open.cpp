/*
 * Opens a path as a new descriptor: the path is resolved, disk_open or the in-memory tree supplies
 * an object, and the object gets its access mode and is installed. The in-memory part holds the
 * MemFs lock from the first lookup to the finished object, so no other task can create or remove
 * the name between a check and the step that relies on it. The lock is released before the
 * installation.
 */
#include <new>
#include <utility>

#include "kernel/fd/fd_table.h"
#include "kernel/fs/disk/dir_object.h"
#include "kernel/fs/mem/mem_file_object.h"
#include "kernel/fs/mem/mem_fs.h"
#include "kernel/syscalls/path_call.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
using fs::PathView;
using fs::mem::MemDir;
using fs::mem::MemFile;

// The listing of dir, at path, taken now (the MemFs lock held).
fd::FileObject* directory_object(const MemDir* dir, PathView path) {
  lib::Vector<lib::String> names;
  size_t dirs = 0;
  if (!dir->list_names(&names, &dirs)) return nullptr;
  auto* object = new (std::nothrow) fs::disk::DiskDirObject(std::move(names), dirs);
  if (object != nullptr && !object->set_path(path.data, path.size)) {
    object->drop();
    return nullptr;
  }
  return object;
}

bool is_root(PathView p) { return p.size == 1 && p.data[0] == '/'; }

// The object to install, or a negative error (MemFs lock held).
int32_t open_in_memory(fs::mem::MemFs& memfs, PathView p, uint32_t flags, fd::FileObject** object) {
  // The root has no parent directory to search, so it is looked up by its whole path. O_CREAT has
  // no effect on this branch.
  if ((flags & fd::kO_DIRECTORY) != 0 || is_root(p)) {
    MemDir* dir = memfs.find_dir(p);
    if (dir == nullptr) return -fd::kENOENT;
    *object = directory_object(dir, p);
    return *object != nullptr ? 0 : -fd::kENOSPC;
  }
  PathView parent_path, name;
  fs::split_parent(p, &parent_path, &name);
  MemDir* parent = memfs.find_dir(parent_path);
  if (parent == nullptr) return -fd::kENOENT;
  // An exclusive create of an existing name fails: opening what exists
  // would hand two creators (lock files, temporary names) one file.
  bool exclusive = (flags & (fd::kO_CREAT | fd::kO_EXCL)) == (fd::kO_CREAT | fd::kO_EXCL);
  if (exclusive && (parent->find_dir(name) != nullptr || parent->has_file(name))) return -fd::kEEXIST;
  // A directory opens as a listing even without O_DIRECTORY.
  if (MemDir* dir = parent->find_dir(name); dir != nullptr) {
    *object = directory_object(dir, p);
    return *object != nullptr ? 0 : -fd::kENOSPC;
  }
  MemFile* file = parent->find_file(name);
  if (file == nullptr && (flags & fd::kO_CREAT) != 0) {
    // create_file returns a status and not the file, hence the second find; the lock is still
    // held, so it sees the new entry.
    if (int32_t made = parent->create_file(name); made < 0) return made;
    file = parent->find_file(name);
  }
  if (file == nullptr) return -fd::kENOENT;
  auto* opened = new (std::nothrow) fs::mem::MemFileObject(file, (flags & fd::kO_APPEND) != 0);
  if (opened == nullptr) return -fd::kENOSPC;
  // The reference for the new object is taken after the allocation, so a failure above has no
  // count to undo, and before the MemFs lock goes, so an unlink cannot free the file first.
  file->retain();
  if ((flags & fd::kO_TRUNC) != 0) {
    // Other open files may share this data under the file's own lock. The order is MemFs lock,
    // then file lock. Clearing comes last, so a failed open leaves the contents alone.
    sync::SpinGuard guard(file->lock);
    file->data.clear();
  }
  *object = opened;
  return 0;
}
}  // namespace

int32_t open(const char* path, uint32_t flags, uint32_t access) {
  ResolvedPath resolved;
  int32_t result = resolve_path(path, &resolved);
  fd::FileObject* object = nullptr;
  if (result == 0 && resolved.disk) {
    result = disk_open(resolved, flags, &object);
  } else if (result == 0) {
    fs::mem::MemFs& memfs = fs::mem::mem_fs();
    sync::SpinGuard guard(memfs.lock());
    result = memfs.initialised() ? open_in_memory(memfs, resolved.path, flags, &object) : -fd::kENOENT;
  }
  if (result == 0) {
    // Done before install, after which other tasks can reach the object. O_APPEND is not in the
    // mask: the object got it when it was built.
    object->update_status_flags(fd::kO_ACCMODE | fd::kO_NONBLOCK,
                                (access & fd::kO_ACCMODE) | (flags & fd::kO_NONBLOCK));
    result = fd::install(object);
  }
  set_errno(result);
  return result;
}

}  // namespace kernel::syscalls
