/*
 * Brings path text into one canonical absolute form and cuts that form up. normalize_path parses
 * and copies into the caller's vector; split_parent and on_disk expect its result and hand out
 * views. These views point into the given path or at a string literal, so they last no longer than
 * the path's storage.
 */
#include "kernel/fs/path.h"

namespace kernel::fs {

bool normalize_path(const char* path, size_t length, lib::Vector<char>* out, PathView cwd) {
  bool absolute = length > 0 && path[0] == '/';
  // Room for all pushes below, so their results can be dropped: cwd "/data/d" and "x" reserve 7 +
  // 1 + 2 = 10 bytes, which "/data/d/x" and its NUL fill exactly.
  if (!out->resize(0) || !out->reserve((absolute ? 0 : cwd.size) + length + 2)) return false;
  // Components are appended as "/name"; ".." cuts back to the last '/'.
  auto add = [&](const char* text, size_t n) {
    for (size_t i = 0; i < n;) {
      while (i < n && text[i] == '/') ++i;
      size_t start = i;
      while (i < n && text[i] != '/') ++i;
      size_t len = i - start;
      if (len == 0 || (len == 1 && text[start] == '.')) continue;
      if (len == 2 && text[start] == '.' && text[start + 1] == '.') {
        // "/a/b" is cut to "/a"; an empty out stays empty, which keeps ".." at the root.
        size_t size = out->size();
        while (size > 0 && (*out)[size - 1] != '/') --size;
        (void)out->resize(size > 0 ? size - 1 : 0);
        continue;
      }
      (void)out->push_back('/');
      for (size_t k = start; k < i; ++k) (void)out->push_back(text[k]);
    }
  };
  if (!absolute) add(cwd.data, cwd.size);
  add(path, length);
  if (out->empty()) (void)out->push_back('/');
  size_t size = out->size();
  (void)out->push_back('\0');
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
  // Turns "/dataset" away: its sixth character is 's', not '/'.
  if (path.data[kLength] != '/') return false;
  *rest = PathView{path.data + kLength + 1, path.size - kLength - 1};
  return true;
}

}  // namespace kernel::fs
