#pragma once
// What every path call does first: check the text, normalise it, and say
// which file system it belongs to.

#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/fs/path.h"
#include "kernel/lib/vector.h"

namespace kernel::syscalls {

struct ResolvedPath {
  lib::Vector<char> storage;
  fs::PathView path;  // normalised, absolute
  bool disk = false;  // under "/data"
  fs::PathView rest;  // below the mount when disk
};

// 0, or -22 for a null path or one that is not UTF-8, -28 when memory ran
// out.
[[nodiscard]] int32_t resolve_path(const char* text, ResolvedPath* out);

// A copy of the working directory (normalised, absolute); false when memory
// ran out.
[[nodiscard]] bool copy_working_directory(lib::Vector<char>* out);

// The calls on a path under "/data" (disk_paths.cpp): 0 or a negated errno,
// -2 while no disk is mounted.
int32_t disk_open(const ResolvedPath& p, uint32_t flags, fd::FileObject** object);
int32_t disk_stat(const ResolvedPath& p, fd::StatRecord* record);
enum class DiskChange { Mkdir, Unlink, Rmdir };
int32_t disk_change(const ResolvedPath& p, DiskChange change);
int32_t disk_rename(const ResolvedPath& from, const ResolvedPath& to);
int32_t disk_symlink(const char* target, const ResolvedPath& p);
int64_t disk_readlink(const ResolvedPath& p, char* out, uint64_t size);

}  // namespace kernel::syscalls
