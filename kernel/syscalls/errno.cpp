#include "kernel/sched/core_local.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

// The slot belongs to the core, not to the task: a task preempted between a
// failing call and reading it may read another task's number. The result
// is the reliable report.
void set_errno(int32_t result) {
  sched::CoreLocal* core = sched::current_core();
  if (core != nullptr) core->errno_value = result < 0 ? -result : 0;
}

int32_t last_errno() {
  sched::CoreLocal* core = sched::current_core();
  return core != nullptr ? core->errno_value : 0;
}

}  // namespace kernel::syscalls
