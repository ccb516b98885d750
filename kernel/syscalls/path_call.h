#pragma once
// What every path call does first: check the text, normalise it, and say
// which file system it belongs to.

#include <cstdint>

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

}  // namespace kernel::syscalls
