#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/clock/clock.h"
#include "kernel/fs/disk/machine_disk.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/signals.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
namespace x86 = arch::x86_64;
}  // namespace

void terminate() {
  // The disk is written back and marked clean before the power goes. The
  // other processors stop at their next tick.
  fs::disk::unmount_machine_disk();
  x86::disable_interrupts();
  x86::halt_flag.store(1);
  uint64_t start = clock::monotonic_ns();
  while (clock::monotonic_ns() - start < 5'000'000) x86::pause();
  x86::power_off_or_reset();
}

void abort() {
  logging::kprint("Dorvani: abort()\n");
  terminate();
}

void exit(int32_t status) {
  logging::kprint("Dorvani: exit({})\n", status);
  terminate();
}

namespace {
// A signal whose default action ends the program: the same end as exit,
// abort's own line for SIGABRT.
void end_by_signal(uint32_t signal) {
  constexpr uint32_t kSigAbrt = 6;
  if (signal == kSigAbrt) abort();
  logging::kprint("Dorvani: signal {} ends the program\n", signal);
  terminate();
}
}  // namespace

void install_exit_path() { sched::set_terminate_hook(end_by_signal); }

uint64_t disk_free_bytes() { return fs::disk::machine_disk_free_bytes(); }
uint64_t disk_total_bytes() { return fs::disk::machine_disk_total_bytes(); }

}  // namespace kernel::syscalls
