/*
 * Keeps pending signals as bits in masks and lets the receiving task act on them itself. Raising a
 * signal sets its bit first, then wakes a waiting task that does not block it, holding
 * task_table_lock for the lookup and queueing the task after the lock is dropped. Once awake, that
 * task clears one bit in check_signals and runs the entry from the handler table, which all tasks
 * share.
 */
#include "kernel/sched/signals.h"

#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"

namespace kernel::sched {

// Bit n stands for signal n, so signal 15 is 0x8000; bit 0 stays clear because signal 0 is
// refused.
std::atomic<uint64_t> process_pending_signals{0};

namespace {
// Zero-initialized, so every signal starts as kSignalDefault.
std::atomic<uint64_t> handlers[kSignalCount];
std::atomic<uint64_t> handler_masks[kSignalCount];

[[noreturn]] void stop_with_message(uint32_t signal) {
  logging::kprint("Dorvani: signal {} ends the program\n", signal);
  arch::x86_64::reset_machine();
}
std::atomic<TerminateHook> terminate_hook{stop_with_message};

// Runs after check_signals has cleared the pending bit, so an ignored signal is consumed here as
// well.
void act(Task* task, uint32_t signal) {
  uint64_t handler = handlers[signal].load();
  if (handler == kSignalIgnore) return;
  if (handler == kSignalDefault) {
    SignalDefault action = signal_default(signal);
    if (action != SignalDefault::Terminate && action != SignalDefault::TerminateCore) return;
    if (signal == kSigKill) {
      arch::x86_64::serial_write_raw("\n!!! SIGKILL: machine stopped\n");
      arch::x86_64::reset_machine();
    }
    // The whole program ends, whichever task took the signal: the exit path
    // unmounts and flushes; ending only this task would leave the rest
    // running without it.
    terminate_hook.load()(signal);
    return;
  }
  uint64_t bit = uint64_t{1} << signal;
  uint64_t saved = task->blocked_signals.load();
  // Blocking the signal itself keeps a wait inside the handler from entering the same handler
  // again. The restore below also undoes changes the handler made to this mask.
  task->blocked_signals.store(saved | handler_masks[signal].load() | bit);
  reinterpret_cast<void (*)(int)>(handler)(static_cast<int>(signal));
  task->blocked_signals.store(saved);
}

bool can_take(Task* task, uint32_t signal) {
  return (task->blocked_signals.load() & (uint64_t{1} << signal)) == 0;
}
}  // namespace

bool signal_deliverable(const Task* task) {
  uint64_t pending = task->pending_signals.load() | process_pending_signals.load();
  return next_deliverable(pending, task->blocked_signals.load()) >= 0;
}

void check_signals() {
  Task* task = current_task();
  if (task == nullptr) return;
  for (;;) {
    uint64_t own = task->pending_signals.load();
    uint64_t shared = process_pending_signals.load();
    int32_t next = next_deliverable(own | shared, task->blocked_signals.load());
    if (next < 0) return;
    uint64_t bit = uint64_t{1} << next;
    // The number is picked over both masks together. When both hold it, only the task's own copy
    // is cleared and the process copy stays for a later call.
    std::atomic<uint64_t>& source = (own & bit) != 0 ? task->pending_signals : process_pending_signals;
    // Another task may take a process signal first: then look again.
    if ((source.fetch_and(~bit) & bit) == 0) continue;
    act(task, static_cast<uint32_t>(next));
    return;
  }
}

int32_t install_signal_handler(uint32_t signal, uint64_t handler, uint64_t mask, uint64_t* previous) {
  if (signal < 1 || signal >= kSignalCount || signal == kSigKill || signal == kSigStop) return -22;
  uint64_t old = handlers[signal].exchange(handler);
  handler_masks[signal].store(mask);
  if (previous != nullptr) *previous = old;
  return 0;
}

uint64_t signal_handler(uint32_t signal) { return signal < kSignalCount ? handlers[signal].load() : 0; }

int32_t raise_signal(uint32_t id, uint32_t signal) {
  if (signal < 1 || signal >= kSignalCount) return -22;
  Task* kicked = nullptr;
  {
    sync::IrqSpinGuard guard(task_table_lock);
    Task* task = task_locked(id);
    if (task == nullptr || task->load_state() == TaskState::Exited) return -3;
    task->pending_signals.fetch_or(uint64_t{1} << signal);
    // A blocked signal stays pending without waking the task.
    if (can_take(task, signal) && task->try_wake(WakeReason::Signal)) kicked = task;
  }
  if (kicked != nullptr) enqueue_woken(kicked);
  return 0;
}

void raise_process_signal(uint32_t signal) {
  if (signal < 1 || signal >= kSignalCount) return;
  process_pending_signals.fetch_or(uint64_t{1} << signal);
  Task* kicked = nullptr;
  {
    sync::IrqSpinGuard guard(task_table_lock);
    for_each_task_locked([&](Task* task) {
      // try_wake changes the task's state, so the null test comes first and stops the scan from
      // waking a second one.
      if (kicked == nullptr && can_take(task, signal) && task->try_wake(WakeReason::Signal)) kicked = task;
    });
  }
  if (kicked != nullptr) enqueue_woken(kicked);
}

void set_terminate_hook(TerminateHook hook) { terminate_hook.store(hook); }

}  // namespace kernel::sched
