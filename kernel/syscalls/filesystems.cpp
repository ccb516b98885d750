#include "kernel/fs/mem/mem_fs.h"
#include "kernel/lib/panic.h"
#include "kernel/logging/kprint.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

void init_filesystems() {
  if (!fs::mem::mem_fs().init()) lib::panic("filesystem: out of memory");
  logging::kprint("Dorvani: filesystem initialized\n");
}

}  // namespace kernel::syscalls
