/*
 * Thin thread calls over the scheduler: joining records its result in errno as well as returning
 * it, and yielding checks signals after the reschedule.
 */
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"
#include "kernel/sched/task.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

int32_t join(uint32_t id) {
  int32_t result = sched::task::join(id);
  set_errno(result);
  return result;
}

void yield_now() {
  if (!sched::scheduler_running()) return;
  sched::reschedule();
  sched::check_signals();
}

uint32_t available_parallelism() { return __atomic_load_n(&sched::online_core_count, __ATOMIC_SEQ_CST); }

}  // namespace kernel::syscalls
