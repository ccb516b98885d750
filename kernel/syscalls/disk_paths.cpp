// The path calls on "/data": each under DISK_FS with its location number;
// ENOENT while nothing is mounted.

#include <new>

#include "kernel/fs/disk/dir_object.h"
#include "kernel/fs/disk/disk_file.h"
#include "kernel/fs/disk/disk_fs.h"
#include "kernel/fs/disk/namespace_ops.h"
#include "kernel/lib/text.h"
#include "kernel/syscalls/path_call.h"

namespace kernel::syscalls {

namespace {
using fs::disk::DiskFsGuard;
using fs::disk::DiskFsLocation;

fs::disk::Name as_name(fs::PathView p) { return {p.data, p.size}; }

// The listing of a disk directory: ".", "..", then its entries.
fd::FileObject* listing_object(const fs::disk::Opened& opened, fs::PathView full_path) {
  // Two parallel vectors: the flag at index i belongs to the name at index i, so each step below
  // pushes to both or gives up. The two extra places are for the dot entries: a listing of 3
  // reserves 5.
  lib::Vector<lib::String> names;
  lib::Vector<uint8_t> flags;
  if (!names.reserve(opened.listing.size() + 2) || !flags.reserve(opened.listing.size() + 2)) return nullptr;
  for (const char* dot : {".", ".."}) {
    lib::String name;
    if (!name.assign(dot, lib::cstr_length(dot)) || !names.push_back(static_cast<lib::String&&>(name)) ||
        !flags.push_back(1))
      return nullptr;
  }
  for (const fs::disk::Listed& e : opened.listing) {
    lib::String name;
    if (!name.assign(e.name.data(), e.name.size()) || !names.push_back(static_cast<lib::String&&>(name)) ||
        !flags.push_back(e.type == fs::disk::kTypeDirectory ? 1 : 0))
      return nullptr;
  }
  // The count is 0 here: which names are directories is told entry by entry, by the flags set
  // next.
  auto* object =
      new (std::nothrow) fs::disk::DiskDirObject(static_cast<lib::Vector<lib::String>&&>(names), 0);
  if (object == nullptr) return nullptr;
  object->set_directory_flags(static_cast<lib::Vector<uint8_t>&&>(flags));
  if (!object->set_path(full_path.data, full_path.size)) {
    // Once built, the object is given up through drop, as its other holders do, and not by delete.
    object->drop();
    return nullptr;
  }
  return object;
}
}  // namespace

// On success *object holds a new object for the caller to install. The flags go whole to
// open_path; O_APPEND alone is also read here, because the file object has to remember it.
int32_t disk_open(const ResolvedPath& p, uint32_t flags, fd::FileObject** object) {
  fs::disk::DiskFs& disk = fs::disk::disk_fs();
  DiskFsGuard guard(disk, DiskFsLocation::Open);
  fs::disk::Volume* v = guard.volume();
  if (v == nullptr) return -fd::kENOENT;
  fs::disk::Opened opened;
  if (int32_t r = fs::disk::open_path(*v, as_name(p.rest), flags, &opened); r < 0) return r;
  if (opened.directory) {
    *object = listing_object(opened, p.path);
    return *object != nullptr ? 0 : -fd::kENOMEM;
  }
  *object = new (std::nothrow) fs::disk::DiskFileObject(disk, opened.inode, (flags & fd::kO_APPEND) != 0);
  // open_path has counted an opener on the inode for the object that could not be made. The count
  // is given back here, or the inode would stay open with nobody to close it.
  if (*object == nullptr) {
    (void)v->drop_opener(opened.inode);
    return -fd::kENOMEM;
  }
  return 0;
}

int32_t disk_stat(const ResolvedPath& p, fd::StatRecord* record) {
  DiskFsGuard guard(fs::disk::disk_fs(), DiskFsLocation::Stat);
  if (guard.volume() == nullptr) return -fd::kENOENT;
  return fs::disk::stat_path(*guard.volume(), as_name(p.rest), true, record);
}

int32_t disk_change(const ResolvedPath& p, DiskChange change) {
  // Rmdir shares the location number of Unlink.
  DiskFsLocation location = change == DiskChange::Mkdir ? DiskFsLocation::Mkdir : DiskFsLocation::Unlink;
  DiskFsGuard guard(fs::disk::disk_fs(), location);
  fs::disk::Volume* v = guard.volume();
  if (v == nullptr) return -fd::kENOENT;
  switch (change) {
    case DiskChange::Mkdir:
      return fs::disk::make_directory(*v, as_name(p.rest));
    case DiskChange::Unlink:
      return fs::disk::unlink_path(*v, as_name(p.rest));
    case DiskChange::Rmdir:
      return fs::disk::remove_directory(*v, as_name(p.rest));
  }
  // The three cases above all return; this answers a value outside the enumeration.
  return -fd::kEINVAL;
}

// Both paths must be under the mount, which rename_paths checks first. One guard covers the whole
// move, so both names are looked up and changed in a single hold of DISK_FS.
int32_t disk_rename(const ResolvedPath& from, const ResolvedPath& to) {
  DiskFsGuard guard(fs::disk::disk_fs(), DiskFsLocation::Rename);
  if (guard.volume() == nullptr) return -fd::kENOENT;
  return fs::disk::rename_path(*guard.volume(), as_name(from.rest), as_name(to.rest));
}

// The target is handed over as the caller wrote it, neither resolved nor normalised, so it may be
// relative or name nothing. It must not be null, since its length is measured here; symlink
// refuses null before calling.
int32_t disk_symlink(const char* target, const ResolvedPath& p) {
  DiskFsGuard guard(fs::disk::disk_fs(), DiskFsLocation::Open);
  if (guard.volume() == nullptr) return -fd::kENOENT;
  return fs::disk::make_symlink(*guard.volume(), {target, lib::cstr_length(target)}, as_name(p.rest));
}

int64_t disk_readlink(const ResolvedPath& p, char* out, uint64_t size) {
  DiskFsGuard guard(fs::disk::disk_fs(), DiskFsLocation::Stat);
  if (guard.volume() == nullptr) return -fd::kENOENT;
  lib::String target;
  if (int32_t r = fs::disk::read_symlink(*guard.volume(), as_name(p.rest), &target); r < 0) return r;
  // A longer target is cut without an error: 10 bytes into a size of 4 writes 4 and returns 4. A
  // result equal to size may therefore mean a cut target.
  uint64_t n = target.size() < size ? target.size() : size;
  for (uint64_t i = 0; i < n; ++i) out[i] = target.data()[i];
  return static_cast<int64_t>(n);
}

}  // namespace kernel::syscalls
