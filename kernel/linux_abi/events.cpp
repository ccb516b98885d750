// Waiting for descriptors: poll and ppoll with Linux's rules, epoll,
// eventfd and pipes. Waits sleep on the readiness generation (readiness.h);
// the console announces nothing, so a wait that involves it looks again
// every 10 ms.

#include <new>

#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/arguments.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/linux_abi/epoll.h"
#include "kernel/linux_abi/event_counter.h"
#include "kernel/linux_abi/pipe.h"
#include "kernel/linux_abi/readiness.h"

namespace kernel::linux_abi {

namespace {
constexpr uint64_t kConsoleRecheckNs = 10'000'000;
constexpr uint64_t kMaxPollFds = 4096;
constexpr uint32_t kEfdSemaphore = 1;
constexpr uint32_t kNonblock = fd::kO_NONBLOCK;

// Returns deadline itself when that comes first. The wait loops compare the result with deadline
// to tell a real time-out from a recheck.
uint64_t earlier(uint64_t deadline, uint64_t recheck_from_now) {
  uint64_t now = clock::monotonic_ns();
  uint64_t recheck = now + recheck_from_now;
  return recheck < deadline ? recheck : deadline;
}

// One pass over the pollfds: a negative descriptor is skipped (revents 0),
// a closed one gets POLLNVAL.
int32_t poll_pass(fd::PollFd* fds, uint64_t count, bool* unannounced) {
  fd::FdTable* table = fd::fd_table();
  int32_t ready = 0;
  *unannounced = false;
  for (uint64_t i = 0; i < count; ++i) {
    fd::PollFd& p = fds[i];
    // Cleared first, so a skipped descriptor does not keep an answer from an earlier call.
    p.revents = 0;
    if (p.fd < 0) continue;
    fd::ObjectRef object = table != nullptr ? table->get(p.fd) : fd::ObjectRef();
    if (!object) {
      p.revents = fd::kPOLLNVAL;
    } else {
      if (object->kind() == fd::ObjectKind::Console) *unannounced = true;
      // Errors and hang-ups are reported even when the program did not ask for them; the next line
      // removes other bits it did not ask for.
      p.revents = object->poll(static_cast<int16_t>(p.events | fd::kPOLLERR | fd::kPOLLHUP));
      p.revents = static_cast<int16_t>(p.revents & (p.events | fd::kPOLLERR | fd::kPOLLHUP | fd::kPOLLNVAL));
    }
    if (p.revents != 0) ++ready;
  }
  return ready;
}

// Passes over the descriptors and sleeps in turn until something is ready, a signal interrupts or
// the deadline comes. The result is the number of entries with nonzero revents, and a closed
// descriptor counts among them, so it ends the wait at once.
int64_t poll_until(fd::PollFd* fds, uint64_t count, uint64_t deadline) {
  if (count > kMaxPollFds) return -fd::kEINVAL;
  if (fds == nullptr && count > 0) return -fd::kEFAULT;
  for (;;) {
    // Taken before the pass: if an object becomes ready after it was looked at, the generation no
    // longer matches and the wait does not sleep through the change.
    uint32_t seen = readiness_generation();
    bool unannounced;
    int32_t ready = poll_pass(fds, count, &unannounced);
    if (ready > 0) return ready;
    uint64_t until = unannounced ? earlier(deadline, kConsoleRecheckNs) : deadline;
    WaitEnd end = wait_readiness(seen, until);
    if (end == WaitEnd::Interrupted) return -fd::kEINTR;
    // A time-out at the recheck time just loops. With the console listed and 25 ms to go, the
    // sleeps end at about 10, 20 and 25 ms, and the last one leads here for a final look.
    if (end == WaitEnd::TimedOut && until == deadline) return poll_pass(fds, count, &unannounced);
  }
}

// The same loop as poll_until, with the epoll object's list in place of the program's array.
int64_t epoll_wait_until(int32_t epfd, EpollEvent* events, int32_t max, uint64_t deadline) {
  if (max <= 0) return -fd::kEINVAL;
  // This reference is held throughout the wait, so the object survives if another thread closes
  // epfd meanwhile.
  fd::ObjectRef object = lookup(epfd);
  if (!object) return -fd::kEBADF;
  // The static_cast below is valid only because of this check.
  if (object->kind() != fd::ObjectKind::Epoll) return -fd::kEINVAL;
  auto* epoll = static_cast<EpollObject*>(object.get());
  for (;;) {
    uint32_t seen = readiness_generation();
    bool unannounced;
    int32_t n = epoll->collect(fd::fd_table(), events, max, &unannounced);
    if (n > 0) return n;
    uint64_t until = unannounced ? earlier(deadline, kConsoleRecheckNs) : deadline;
    WaitEnd end = wait_readiness(seen, until);
    if (end == WaitEnd::Interrupted) return -fd::kEINTR;
    if (end == WaitEnd::TimedOut && until == deadline)
      return epoll->collect(fd::fd_table(), events, max, &unannounced);
  }
}

int64_t make_eventfd(uint64_t initial, uint32_t flags) {
  auto* counter = new (std::nothrow) EventCounter(initial, (flags & kEfdSemaphore) != 0);
  if (counter == nullptr) return -fd::kENOMEM;
  // The counter is not touched after this call, whatever it returns: install has taken over the
  // reference.
  int32_t fd = fd::install(counter);
  if (fd >= 0 && (flags & kNonblock) != 0) (void)fd::fd_table()->update_flags(fd, 0, fd::kO_NONBLOCK);
  return fd;
}

// Builds one buffer shared by two ends. The error paths differ in who holds the buffer's
// references at that point, so the order of the steps matters.
int64_t make_pipe(int32_t* out, uint32_t flags) {
  auto* buffer = new (std::nothrow) PipeBuffer;
  if (buffer == nullptr || !buffer->init()) {
    // No end refers to the buffer yet, so it is deleted directly; deleting null does nothing.
    delete buffer;
    return -fd::kENOMEM;
  }
  // The buffer now has two references, one for each end to own.
  buffer->retain();
  auto* reader = new (std::nothrow) PipeEnd(buffer, true);
  auto* writer = new (std::nothrow) PipeEnd(buffer, false);
  // Both references must be given back. An end that was made returns its own when it is dropped;
  // for one that was not, the buffer is dropped here in its place.
  if (reader == nullptr || writer == nullptr) {
    if (reader != nullptr) {
      reader->drop();
    } else {
      buffer->drop();
    }
    if (writer != nullptr) {
      writer->drop();
    } else {
      buffer->drop();
    }
    return -fd::kENOMEM;
  }
  int32_t read_fd = fd::install(reader);
  if (read_fd < 0) {
    // The writer was not installed yet, so it is still this function's to drop; the reader went to
    // install.
    writer->drop();
    return read_fd;
  }
  int32_t write_fd = fd::install(writer);
  // The reader already has a descriptor here, so closing that descriptor is what releases it.
  if (write_fd < 0) {
    (void)fd::fd_table()->close(read_fd);
    return write_fd;
  }
  if ((flags & kNonblock) != 0) {
    (void)fd::fd_table()->update_flags(read_fd, 0, fd::kO_NONBLOCK);
    (void)fd::fd_table()->update_flags(write_fd, 0, fd::kO_NONBLOCK);
  }
  // Written last, so a failed call leaves the program's array as it was.
  out[0] = read_fd;
  out[1] = write_fd;
  return 0;
}
}  // namespace

int64_t sys_poll(const Args& a) {
  // The time-out is a C int, so it is cut to 32 bits first: 0xFFFFFFFF in the register becomes -1
  // again.
  return poll_until(ptr<fd::PollFd>(a.a[0]), a.a[1], deadline_after_ms(static_cast<int32_t>(a.a[2])));
}

int64_t sys_ppoll(const Args& a) {
  // UINT64_MAX stands for no deadline, which is what a null time-out asks for.
  uint64_t deadline = UINT64_MAX;
  if (const auto* timeout = ptr<const Timespec>(a.a[2]); timeout != nullptr) {
    uint64_t ns;
    if (!to_ns(*timeout, &ns)) return -fd::kEINVAL;
    uint64_t now = clock::monotonic_ns();
    // Testing against the room left avoids a wrapped sum. A huge time-out is capped one below
    // UINT64_MAX, so it stays a real deadline.
    deadline = ns > UINT64_MAX - 1 - now ? UINT64_MAX - 1 : now + ns;
  }
  return poll_until(ptr<fd::PollFd>(a.a[0]), a.a[1], deadline);
}

int64_t sys_epoll_create1(const Args& a) {
  // Any flag other than kO_CLOEXEC is refused before anything is allocated.
  if ((a.a[0] & ~uint64_t{kO_CLOEXEC}) != 0) return -fd::kEINVAL;
  auto* epoll = new (std::nothrow) EpollObject;
  if (epoll == nullptr) return -fd::kENOMEM;
  return fd::install(epoll);
}

int64_t sys_epoll_ctl(const Args& a) {
  fd::ObjectRef object = lookup(static_cast<int32_t>(a.a[0]));
  if (!object) return -fd::kEBADF;
  // Guards the cast that follows; a descriptor of another kind gives EINVAL, a closed one EBADF.
  if (object->kind() != fd::ObjectKind::Epoll) return -fd::kEINVAL;
  return static_cast<EpollObject*>(object.get())
      ->control(fd::fd_table(), static_cast<int32_t>(a.a[1]), static_cast<int32_t>(a.a[2]),
                ptr<const EpollEvent>(a.a[3]));
}

int64_t sys_epoll_wait(const Args& a) {
  return epoll_wait_until(static_cast<int32_t>(a.a[0]), ptr<EpollEvent>(a.a[1]), static_cast<int32_t>(a.a[2]),
                          deadline_after_ms(static_cast<int32_t>(a.a[3])));
}

// The signal mask of epoll_pwait is not applied: signals reach a task only
// at its waits anyway.
int64_t sys_epoll_pwait(const Args& a) { return sys_epoll_wait(a); }

int64_t sys_eventfd(const Args& a) { return make_eventfd(static_cast<uint32_t>(a.a[0]), 0); }
int64_t sys_eventfd2(const Args& a) {
  // The initial value is a 32-bit unsigned number, so the counter starts far below its limit of
  // 2^64 - 2.
  return make_eventfd(static_cast<uint32_t>(a.a[0]), static_cast<uint32_t>(a.a[1]));
}

int64_t sys_pipe(const Args& a) { return make_pipe(ptr<int32_t>(a.a[0]), 0); }
int64_t sys_pipe2(const Args& a) { return make_pipe(ptr<int32_t>(a.a[0]), static_cast<uint32_t>(a.a[1])); }

}  // namespace kernel::linux_abi
