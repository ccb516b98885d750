#include "kernel/fs/path.h"

namespace kernel::fs {

bool normalize_path(const char* path, size_t length, lib::Vector<char>* out) {
  while (length > 1 && path[length - 1] == '/') --length;
  bool absolute = length > 0 && path[0] == '/';
  size_t size = length == 0 ? 1 : length + (absolute ? 0 : 1);
  if (!out->resize(size + 1)) return false;
  char* p = out->data();
  size_t at = 0;
  if (!absolute) p[at++] = '/';
  for (size_t i = 0; i < length; ++i) p[at++] = path[i];
  p[size] = 0;
  (void)out->resize(size);
  // The terminating NUL stays in the storage beyond size.
  return true;
}

void split_parent(PathView path, PathView* parent, PathView* name) {
  size_t slash = path.size;
  while (slash > 0 && path.data[slash - 1] != '/') --slash;
  if (slash == 0) {
    *parent = PathView{"/", 1};
    *name = path;
    return;
  }
  size_t cut = slash - 1;  // the '/'
  *parent = cut == 0 ? PathView{"/", 1} : PathView{path.data, cut};
  *name = PathView{path.data + slash, path.size - slash};
}

bool on_disk(PathView path, PathView* rest) {
  constexpr char kMount[] = "/data";
  constexpr size_t kLength = 5;
  if (path.size < kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    if (path.data[i] != kMount[i]) return false;
  }
  if (path.size == kLength) {
    *rest = PathView{"/", 1};
    return true;
  }
  if (path.data[kLength] != '/') return false;
  *rest = PathView{path.data + kLength + 1, path.size - kLength - 1};
  return true;
}

}  // namespace kernel::fs
