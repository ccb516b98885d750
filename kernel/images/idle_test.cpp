// Stalls with interrupts on, so that an armed watchdog must fire. Words of
// the command line: hold-disk stalls holding the DISK_FS lock, as a write
// stuck on the disk would; forget-core makes processor 1 look as if it had
// never started (no record, one processor fewer online) when there are
// processors above it, as after an application processor the boot skipped.

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/boot/boot.h"
#include "kernel/fs/disk/disk_fs.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/core_local.h"

namespace kernel::boot {

namespace {
bool same(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
}  // namespace

void run_program(int argc, char** argv, char**) {
  bool hold_disk = false;
  bool forget_core = false;
  for (int i = 1; i < argc; ++i) {
    hold_disk = hold_disk || same(argv[i], "hold-disk");
    forget_core = forget_core || same(argv[i], "forget-core");
  }
  // Nothing sleeps on processor 1 for long enough to find its record gone:
  // the heartbeat's first wake-up comes after the watchdog's report.
  if (forget_core && sched::core_slot_limit.load() > 2) {
    sched::core_table[1] = nullptr;
    __atomic_fetch_sub(&sched::online_core_count, 1, __ATOMIC_SEQ_CST);
    logging::kprint("test: processor 1 forgotten\n");
  }
  if (hold_disk) {
    fs::disk::disk_fs().lock.lock(fs::disk::DiskFsLocation::Write);
    logging::kprint("test: stalling with DISK_FS held\n");
  } else {
    logging::kprint("test: stalling\n");
  }
  for (;;) arch::x86_64::halt();
}

}  // namespace kernel::boot
