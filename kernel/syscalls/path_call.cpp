/*
 * Turns a caller's path text into a normalised absolute path and picks its file system.
 */
#include "kernel/syscalls/path_call.h"

#include "kernel/fd/records.h"
#include "kernel/lib/text.h"
#include "kernel/lib/utf8.h"

namespace kernel::syscalls {

int32_t resolve_path(const char* text, ResolvedPath* out) {
  if (text == nullptr) return -fd::kEINVAL;
  size_t length = lib::cstr_length(text);
  if (!lib::valid_utf8(text, length)) return -fd::kEINVAL;
  lib::Vector<char> cwd;
  // Only a relative path needs the working directory: "../a" in "/tmp" becomes "/a".
  if (length > 0 && text[0] != '/' && !copy_working_directory(&cwd)) return -fd::kENOSPC;
  fs::PathView base = cwd.empty() ? fs::PathView{"/", 1} : fs::PathView{cwd.data(), cwd.size()};
  if (!fs::normalize_path(text, length, &out->storage, base)) return -fd::kENOSPC;
  // A view into storage, so it is taken after normalize_path has filled it.
  out->path = fs::PathView{out->storage.data(), out->storage.size()};
  out->disk = fs::on_disk(out->path, &out->rest);
  return 0;
}

}  // namespace kernel::syscalls
