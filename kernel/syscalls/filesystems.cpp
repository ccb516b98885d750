/*
 * Sets up the in-memory file system at boot, and panics if memory runs out instead of going on.
 */
#include "kernel/arch/x86_64/panic.h"
#include "kernel/fs/mem/mem_fs.h"
#include "kernel/logging/kprint.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

void init_filesystems() {
  if (!fs::mem::mem_fs().init()) arch::x86_64::panic("filesystem: out of memory");
  logging::kprint("Dorvani: filesystem initialized\n");
}

}  // namespace kernel::syscalls
