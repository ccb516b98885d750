/*
 * Passes the yield on to the system's scheduler through sched_yield.
 */
#include "core/platform/cpu.h"

#include <sched.h>

namespace core::platform {

void yield_thread() { sched_yield(); }

}  // namespace core::platform
