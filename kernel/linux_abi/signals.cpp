// Signals of the program: Linux's sigaction records kept per signal, with
// the kernel's handler table pointing at one adapter that calls the
// program's handler the way Linux would (one argument, or three with
// SA_SIGINFO) and keeps the program's vector registers across it. The
// kernel delivers signals at waits and when a call returns, never in the
// middle of program code.

#include "kernel/sched/signals.h"
#include "kernel/arch/x86_64/extended_state.h"
#include "kernel/fd/records.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::linux_abi {

namespace {
namespace x86 = arch::x86_64;

constexpr uint32_t kSignals = 65;  // 1 to 64
constexpr uint64_t kSigDefault = 0, kSigIgnore = 1;
constexpr uint64_t kSaSiginfo = 4;
constexpr uint64_t kSaResetHand = 0x80000000;
constexpr int32_t kSigBlock = 0, kSigUnblock = 1, kSigSetmask = 2;
constexpr int32_t kSiTkill = -6;
constexpr uint64_t kUnblockable = (uint64_t{1} << sched::kSigKill) | (uint64_t{1} << sched::kSigStop);
constexpr uint64_t kLowSignals = 0x7FFFFFFF;  // Linux bits of signals 1 to 31

struct KernelSigaction {
  uint64_t handler;
  uint64_t flags;
  uint64_t restorer;
  uint64_t mask;
};

sync::SpinLock actions_lock;
KernelSigaction actions[kSignals];

struct SignalInfo {
  int32_t signo, error, code, padding;
  int32_t pid, uid;
  uint8_t rest[104];
};
static_assert(sizeof(SignalInfo) == 128);

constexpr uint64_t kMaxStateArea = 4096;

void adapter(int signal) {
  KernelSigaction action;
  {
    sync::SpinGuard guard(actions_lock);
    action = actions[signal];
    if ((action.flags & kSaResetHand) != 0) actions[signal].handler = kSigDefault;
  }
  if (action.handler == kSigDefault || action.handler == kSigIgnore) return;
  // The program expects its vector registers back after the system call the
  // handler runs inside.
  alignas(64) uint8_t state[kMaxStateArea];
  bool saved = x86::extended_state.size <= kMaxStateArea;
  if (saved) {
    for (uint64_t i = 0; i < x86::extended_state.size; ++i) state[i] = 0;
    x86::save_extended_state(state);
  }
  if ((action.flags & kSaSiginfo) != 0) {
    SignalInfo info{};
    info.signo = signal;
    info.code = kSiTkill;
    info.pid = static_cast<int32_t>(kProcessId);
    alignas(16) uint8_t context[1024] = {};
    reinterpret_cast<void (*)(int, SignalInfo*, void*)>(action.handler)(signal, &info, context);
  } else {
    reinterpret_cast<void (*)(int)>(action.handler)(signal);
  }
  if (saved) x86::restore_extended_state(state);
  if ((action.flags & kSaResetHand) != 0)
    (void)sched::install_signal_handler(static_cast<uint32_t>(signal), 0, 0);
}

uint64_t kernel_entry_for(uint64_t handler) {
  if (handler == kSigDefault) return sched::kSignalDefault;
  if (handler == kSigIgnore) return sched::kSignalIgnore;
  return reinterpret_cast<uint64_t>(&adapter);
}

int64_t raise_for(uint32_t tid, uint64_t signal) {
  if (signal >= kSignals) return -fd::kEINVAL;
  if (signal == 0 || signal > 31) {
    // 0 asks whether the thread exists; signals above 31 are never
    // delivered here.
    sync::IrqSpinGuard guard(sched::task_table_lock);
    sched::Task* task = sched::task_locked(task_of_tid(tid));
    bool alive = task != nullptr && task->load_state() != sched::TaskState::Exited;
    return alive ? 0 : -3;  // ESRCH
  }
  return sched::raise_signal(task_of_tid(tid), static_cast<uint32_t>(signal));
}
}  // namespace

int64_t sys_rt_sigaction(const Args& a) {
  uint64_t signal = a.a[0];
  const auto* act = reinterpret_cast<const KernelSigaction*>(a.a[1]);
  auto* old = reinterpret_cast<KernelSigaction*>(a.a[2]);
  if (a.a[3] != 8 || signal == 0 || signal >= kSignals) return -fd::kEINVAL;
  if (act != nullptr && (signal == sched::kSigKill || signal == sched::kSigStop)) return -fd::kEINVAL;
  sync::SpinGuard guard(actions_lock);
  if (old != nullptr) *old = actions[signal];
  if (act == nullptr) return 0;
  actions[signal] = *act;
  if (signal <= 31) {
    (void)sched::install_signal_handler(static_cast<uint32_t>(signal), kernel_entry_for(act->handler),
                                        kernel_signal_bits(act->mask));
  }
  return 0;
}

int64_t sys_rt_sigprocmask(const Args& a) {
  auto how = static_cast<int32_t>(a.a[0]);
  const auto* set = reinterpret_cast<const uint64_t*>(a.a[1]);
  auto* old = reinterpret_cast<uint64_t*>(a.a[2]);
  if (a.a[3] != 8) return -fd::kEINVAL;
  sched::Task* self = sched::current_task();
  uint64_t current = linux_signal_bits(self->blocked_signals.load()) | self->high_signal_mask;
  if (old != nullptr) *old = current;
  if (set == nullptr) return 0;
  uint64_t next;
  switch (how) {
    case kSigBlock:
      next = current | *set;
      break;
    case kSigUnblock:
      next = current & ~*set;
      break;
    case kSigSetmask:
      next = *set;
      break;
    default:
      return -fd::kEINVAL;
  }
  self->blocked_signals.store(kernel_signal_bits(next) & ~kUnblockable);
  self->high_signal_mask = next & ~kLowSignals;
  return 0;
}

int64_t sys_sigaltstack(const Args& a) {
  // Handlers run on the kernel stack of the task; an alternate stack is
  // accepted and reported as never in use.
  struct StackRecord {
    uint64_t sp;
    int32_t flags;
    int32_t padding;
    uint64_t size;
  };
  constexpr int32_t kSsDisable = 2;
  if (auto* old = reinterpret_cast<StackRecord*>(a.a[1]); old != nullptr)
    *old = StackRecord{0, kSsDisable, 0, 0};
  return 0;
}

int64_t sys_tgkill(const Args& a) {
  if (a.a[0] != kProcessId) return -3;
  return raise_for(static_cast<uint32_t>(a.a[1]), a.a[2]);
}

int64_t sys_tkill(const Args& a) { return raise_for(static_cast<uint32_t>(a.a[0]), a.a[1]); }

int64_t sys_kill(const Args& a) {
  auto pid = static_cast<int32_t>(a.a[0]);
  uint64_t signal = a.a[1];
  if (pid != static_cast<int32_t>(kProcessId) && pid != 0 && pid != -1) return -3;
  if (signal >= kSignals) return -fd::kEINVAL;
  if (signal >= 1 && signal <= 31) sched::raise_process_signal(static_cast<uint32_t>(signal));
  return 0;
}

}  // namespace kernel::linux_abi
