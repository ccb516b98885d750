#include "kernel/syscalls/path_call.h"

#include "kernel/fd/records.h"
#include "kernel/lib/text.h"
#include "kernel/lib/utf8.h"

namespace kernel::syscalls {

int32_t resolve_path(const char* text, ResolvedPath* out) {
  if (text == nullptr) return -fd::kEINVAL;
  size_t length = lib::cstr_length(text);
  if (!lib::valid_utf8(text, length)) return -fd::kEINVAL;
  if (!fs::normalize_path(text, length, &out->storage)) return -fd::kENOSPC;
  out->path = fs::PathView{out->storage.data(), out->storage.size()};
  out->disk = fs::on_disk(out->path, &out->rest);
  return 0;
}

}  // namespace kernel::syscalls
