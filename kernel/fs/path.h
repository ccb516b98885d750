#pragma once
// Paths of the path calls: normalised absolute copies ("/" for the empty
// path, no empty, "." or ".." components, relative paths below the working
// directory), the split into parent and name, and the choice of file
// system ("/data" and below is the disk).

#include <cstddef>

#include "kernel/lib/vector.h"

namespace kernel::fs {

struct PathView {
  const char* data;
  size_t size;
};

// The normalised form of [path, path + length) into out (NUL-terminated,
// the NUL not counted in its size): a relative path continues from cwd (an
// absolute, normalised path), empty components and "." go, ".." takes the
// component before it away (at the root it stays there). False when memory
// ran out.
[[nodiscard]] bool normalize_path(const char* path, size_t length, lib::Vector<char>* out,
                                  PathView cwd = PathView{"/", 1});

// Splits a normalised path at its last '/': parent "/" when that '/' is the
// first character.
void split_parent(PathView path, PathView* parent, PathView* name);

// A normalised path under the disk mount: true, with the rest below the
// mount in *rest ("/" for "/data" itself; "/data/x/y" gives "x/y"). A first
// component that only begins with "data" is not under it.
[[nodiscard]] bool on_disk(PathView path, PathView* rest);

}  // namespace kernel::fs
