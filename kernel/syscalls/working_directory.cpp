// The working directory of the one program: where relative paths start.

#include "kernel/fs/path.h"
#include "kernel/lib/text.h"
#include "kernel/sync/spin_lock.h"
#include "kernel/syscalls/path_call.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
sync::SpinLock cwd_lock;
// Read and replaced only under cwd_lock.
lib::Vector<char> cwd_path;  // normalised; empty means "/"
}  // namespace

bool copy_working_directory(lib::Vector<char>* out) {
  sync::SpinGuard guard(cwd_lock);
  // An unset directory still fills one byte, so a caller receives "/" and not an empty path.
  size_t n = cwd_path.empty() ? 1 : cwd_path.size();
  if (!out->resize(n)) return false;
  for (size_t i = 0; i < n; ++i) (*out)[i] = cwd_path.empty() ? '/' : cwd_path[i];
  return true;
}

int32_t chdir(const char* path) {
  ResolvedPath resolved;
  int32_t result = resolve_path(path, &resolved);
  fd::StatRecord record;
  if (result == 0) result = stat(path, &record);
  // The mask drops the permission bits, which would otherwise spoil the comparison with the
  // directory type.
  if (result == 0 && (record.mode & 0xF000) != fd::kModeDirectory) result = -fd::kENOTDIR;
  if (result == 0) {
    lib::Vector<char> copy;
    if (!copy.resize(resolved.path.size)) {
      result = -fd::kENOMEM;
    } else {
      // The copy is filled before the lock is taken, so a failed allocation keeps the old
      // directory and the lock covers only the move.
      for (size_t i = 0; i < resolved.path.size; ++i) copy[i] = resolved.path.data[i];
      sync::SpinGuard guard(cwd_lock);
      cwd_path = static_cast<lib::Vector<char>&&>(copy);
    }
  }
  set_errno(result);
  return result;
}

int64_t getcwd(char* out, uint64_t size) {
  lib::Vector<char> path;
  if (!copy_working_directory(&path)) return -fd::kENOMEM;
  // One extra byte for the terminating NUL: "/" needs a size of 2, and the returned length counts
  // that NUL too.
  if (size < path.size() + 1) return -fd::kERANGE;
  for (size_t i = 0; i < path.size(); ++i) out[i] = path[i];
  out[path.size()] = 0;
  return static_cast<int64_t>(path.size() + 1);
}

}  // namespace kernel::syscalls
