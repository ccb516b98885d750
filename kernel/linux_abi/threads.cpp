// Threads of the program: clone (threads only: one address space, one
// process), their exit with the clear-tid wake the C library's join waits
// on, futexes with Linux's operations and errors, thread ids and the thread
// pointer.

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/clock/clock.h"
#include "kernel/fd/records.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/futex.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::linux_abi {

namespace {
namespace x86 = arch::x86_64;

constexpr uint64_t kCloneVm = 0x100;
constexpr uint64_t kCloneSighand = 0x800;
constexpr uint64_t kCloneThread = 0x10000;
constexpr uint64_t kCloneSettls = 0x80000;
constexpr uint64_t kCloneParentSettid = 0x100000;
constexpr uint64_t kCloneChildCleartid = 0x200000;
constexpr uint64_t kCloneChildSettid = 0x1000000;
// A program thread's kernel stack: system calls, interrupt frames and the
// signal handlers that run inside its waits.
constexpr uint64_t kThreadKernelStack = 64 * 1024;

constexpr uint32_t kFutexWait = 0, kFutexWake = 1, kFutexRequeue = 3, kFutexCmpRequeue = 4,
                   kFutexWaitBitset = 9, kFutexWakeBitset = 10;
constexpr uint32_t kFutexPrivate = 128, kFutexClockRealtime = 256;

constexpr uint64_t kArchSetFs = 0x1002, kArchGetFs = 0x1003;

struct ChildStart {
  x86::ProgramFrame frame;  // the parent's registers at its call
  uint64_t fs_base;
  uint64_t clear_child_tid;
  uint32_t* child_tid;  // written with the new id, when asked for
  uint64_t blocked_signals;
  uint64_t high_signal_mask;
};

// The first code of a new thread: it returns from its clone with 0, on the
// stack the parent gave it.
void child_entry(uint64_t argument) {
  auto* start = reinterpret_cast<ChildStart*>(argument);
  x86::ProgramFrame frame = start->frame;
  sched::Task* self = sched::current_task();
  self->clear_child_tid = start->clear_child_tid;
  self->blocked_signals.store(start->blocked_signals);
  self->high_signal_mask = start->high_signal_mask;
  if (start->child_tid != nullptr) *start->child_tid = tid_of_task(self->id);
  x86::write_fs_base(start->fs_base);
  delete start;
  frame.rax = 0;
  x86::disable_interrupts();
  enter_program(&frame);
}

int64_t futex_wait(const uint32_t* word, uint32_t expected, bool timed, uint64_t timeout_ns,
                   uint32_t bitset) {
  switch (sched::futex_wait_outcome(word, expected, timed, timeout_ns, bitset)) {
    case sched::FutexOutcome::Woken:
      return 0;
    case sched::FutexOutcome::Mismatch:
      return -fd::kEAGAIN;
    case sched::FutexOutcome::TimedOut:
      return -fd::kETIMEDOUT;
    case sched::FutexOutcome::Interrupted:
      return -fd::kEINTR;
  }
  return -fd::kEINTR;
}
}  // namespace

int64_t sys_clone(const Args& a) {
  uint64_t flags = a.a[0], stack = a.a[1];
  auto* parent_tid = reinterpret_cast<uint32_t*>(a.a[2]);
  auto* child_tid = reinterpret_cast<uint32_t*>(a.a[3]);
  uint64_t tls = a.a[4];
  // Threads only: there is one address space and no second process.
  constexpr uint64_t kThreadFlags = kCloneVm | kCloneSighand | kCloneThread;
  if ((flags & kThreadFlags) != kThreadFlags) return -fd::kENOSYS;
  auto* start = new (std::nothrow) ChildStart;
  if (start == nullptr) return -fd::kENOMEM;
  sched::Task* self = sched::current_task();
  start->frame = *a.frame;
  if (stack != 0) start->frame.rsp = stack;
  start->fs_base = (flags & kCloneSettls) != 0 ? tls : x86::read_fs_base();
  start->clear_child_tid = (flags & kCloneChildCleartid) != 0 ? reinterpret_cast<uint64_t>(child_tid) : 0;
  start->child_tid = (flags & kCloneChildSettid) != 0 ? child_tid : nullptr;
  start->blocked_signals = self->blocked_signals.load();
  start->high_signal_mask = self->high_signal_mask;
  // The new id goes where the program reads it before the thread can run:
  // written later, it could land after the thread's exit had cleared it,
  // and a join would wait for a thread that is gone.
  uint32_t* settid = (flags & kCloneParentSettid) != 0 ? parent_tid : nullptr;
  sched::task::BeforeStart before{[](uint32_t id, void* word) {
                                    if (word != nullptr)
                                      __atomic_store_n(static_cast<uint32_t*>(word), tid_of_task(id),
                                                       __ATOMIC_SEQ_CST);
                                  },
                                  settid};
  uint32_t id =
      sched::task::spawn(child_entry, reinterpret_cast<uint64_t>(start), 2, kThreadKernelStack, -1, &before);
  if (id == 0) {
    delete start;
    return -fd::kEAGAIN;
  }
  return tid_of_task(id);
}

int64_t sys_exit(const Args&) {
  sched::Task* self = sched::current_task();
  // The thread has left its stack: whoever waits on the word may free it.
  if (self->clear_child_tid != 0) {
    auto* word = reinterpret_cast<uint32_t*>(self->clear_child_tid);
    __atomic_store_n(word, 0, __ATOMIC_SEQ_CST);
    (void)sched::futex_wake(word, 1);
  }
  sched::task::exit();
}

int64_t sys_exit_group(const Args& a) { syscalls::exit(static_cast<int32_t>(a.a[0])); }

int64_t sys_set_tid_address(const Args& a) {
  sched::Task* self = sched::current_task();
  self->clear_child_tid = a.a[0];
  return tid_of_task(self->id);
}

// Robust lists are not walked at exit: a thread that dies holding a robust
// mutex does not exist here (threads end only by returning or exit).
int64_t sys_set_robust_list(const Args&) { return 0; }

int64_t sys_futex(const Args& a) {
  auto* word = reinterpret_cast<uint32_t*>(a.a[0]);
  auto op = static_cast<uint32_t>(a.a[1]);
  auto value = static_cast<uint32_t>(a.a[2]);
  if (reinterpret_cast<uint64_t>(word) % 4 != 0) return -fd::kEINVAL;
  uint32_t command = op & ~(kFutexPrivate | kFutexClockRealtime);
  switch (command) {
    case kFutexWait:
    case kFutexWaitBitset: {
      uint32_t bitset = command == kFutexWaitBitset ? static_cast<uint32_t>(a.a[5]) : sched::kFutexMatchAny;
      if (bitset == 0) return -fd::kEINVAL;
      const auto* timeout = reinterpret_cast<const Timespec*>(a.a[3]);
      if (timeout == nullptr) return futex_wait(word, value, false, 0, bitset);
      uint64_t ns;
      if (!to_ns(*timeout, &ns)) return -fd::kEINVAL;
      if (command == kFutexWait) return futex_wait(word, value, true, ns, bitset);
      // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock, or
      // on the real-time clock when asked.
      uint64_t now = (op & kFutexClockRealtime) != 0 ? clock::wall_ns() : clock::monotonic_ns();
      return futex_wait(word, value, true, ns > now ? ns - now : 0, bitset);
    }
    case kFutexWake:
    case kFutexWakeBitset: {
      uint32_t bitset = command == kFutexWakeBitset ? static_cast<uint32_t>(a.a[5]) : sched::kFutexMatchAny;
      if (bitset == 0) return -fd::kEINVAL;
      auto count = static_cast<int32_t>(value > 2'147'483'647 ? 2'147'483'647 : value);
      return sched::futex_wake(word, count, bitset);
    }
    case kFutexCmpRequeue:
      if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != static_cast<uint32_t>(a.a[5])) return -fd::kEAGAIN;
      [[fallthrough]];
    case kFutexRequeue: {
      // Waiters are woken instead of moved to the second word: a waiter
      // checks its condition again, so waking more than asked is safe.
      uint64_t total = uint64_t{value} + (a.a[3] & 0xFFFFFFFF);
      auto count = static_cast<int32_t>(total > 2'147'483'647 ? 2'147'483'647 : total);
      return sched::futex_wake(word, count);
    }
    default:
      return -fd::kENOSYS;
  }
}

int64_t sys_gettid(const Args&) { return tid_of_task(sched::current_task_id()); }
int64_t sys_getpid(const Args&) { return kProcessId; }
int64_t sys_getppid(const Args&) { return 0; }

int64_t sys_sched_yield(const Args&) {
  syscalls::yield_now();
  return 0;
}

int64_t sys_sched_getaffinity(const Args& a) {
  uint64_t length = a.a[1];
  if (length < 8) return -fd::kEINVAL;
  uint64_t mask = 0;
  uint32_t limit = sched::core_slot_limit.load();
  for (uint32_t i = 0; i < limit && i < sched::kMaxCores; ++i) {
    if (sched::core_table[i] != nullptr) mask |= uint64_t{1} << i;
  }
  *reinterpret_cast<uint64_t*>(a.a[2]) = mask;
  return 8;
}

int64_t sys_arch_prctl(const Args& a) {
  switch (a.a[0]) {
    case kArchSetFs:
      x86::write_fs_base(a.a[1]);
      return 0;
    case kArchGetFs:
      *reinterpret_cast<uint64_t*>(a.a[1]) = x86::read_fs_base();
      return 0;
    default:
      // The GS base is the kernel's; nothing else is offered.
      return -fd::kEINVAL;
  }
}

}  // namespace kernel::linux_abi
