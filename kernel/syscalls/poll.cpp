/*
 * Checks an array of descriptors for readiness; poll repeats the pass, yielding in between, until
 * something is ready or the time is up.
 */
#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
constexpr uint64_t kMaxPollFds = 1024;
}  // namespace

int32_t poll_pass(fd::PollFd* fds, uint64_t count) {
  fd::FdTable* table = fd::fd_table();
  int32_t ready = 0;
  for (uint64_t i = 0; i < count; ++i) {
    fd::PollFd& p = fds[i];
    p.revents = 0;
    fd::ObjectRef object = table != nullptr ? table->get(p.fd) : fd::ObjectRef();
    // A closed descriptor reports POLLNVAL and counts as ready, so poll returns at once.
    p.revents = object ? object->poll(p.events) : fd::kPOLLNVAL;
    if (p.revents != 0) ++ready;
  }
  return ready;
}

int32_t poll(fd::PollFd* fds, uint64_t count, int32_t timeout_ms) {
  if (fds == nullptr || count > kMaxPollFds) {
    set_errno(-fd::kEINVAL);
    return -fd::kEINVAL;
  }
  int32_t ready = poll_pass(fds, count);
  if (ready > 0 || timeout_ms == 0) {
    set_errno(0);
    return ready;
  }
  // Nothing blocks: the caller keeps its share and looks again per yield.
  uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : clock::uptime_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    yield_now();
    ready = poll_pass(fds, count);
    // The pass comes before the clock is read: an event that arrives during the last yield is
    // still reported, not lost to the time-out.
    if (ready > 0 || clock::uptime_ms() >= deadline) {
      set_errno(0);
      return ready;
    }
  }
}

}  // namespace kernel::syscalls
