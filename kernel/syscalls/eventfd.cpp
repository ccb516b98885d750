#include <new>

#include "kernel/fd/event_fd.h"
#include "kernel/fd/fd_table.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

// The flags are not used: the counter starts without O_NONBLOCK, though
// none of its operations ever waits.
int32_t eventfd(uint64_t initial, int32_t) {
  auto* object = new (std::nothrow) fd::EventFdObject(initial);
  int32_t result = object != nullptr ? fd::install(object) : -fd::kENOSPC;
  set_errno(result);
  return result;
}

}  // namespace kernel::syscalls
