#pragma once
// Signals in reduced form: each task has a pending and a blocked mask, the
// machine one set of process-directed pending signals, and one table says
// per signal whether it takes its default action, is ignored or runs a
// handler. A task acts on one pending signal in check_signals, which every
// kernel wait calls after it yields; raising a signal also cuts short the
// wait of a task that can take it.

#include <atomic>
#include <cstdint>

namespace kernel::sched {

constexpr uint32_t kSignalCount = 32;
constexpr uint32_t kSigKill = 9;
constexpr uint32_t kSigTerm = 15;
constexpr uint32_t kSigStop = 19;
constexpr uint64_t kSignalDefault = 0;
constexpr uint64_t kSignalIgnore = 1;

struct Task;

// Whether task has a pending signal (its own or the process's) it can take.
[[nodiscard]] bool signal_deliverable(const Task* task);

// Acts on at most one deliverable signal of the calling task (its own
// first, then the process's), lowest number first.
void check_signals();

// Stores handler (kSignalDefault, kSignalIgnore or a function taking the
// signal number) and the signals blocked besides while it runs. -22 for
// signals outside 1 to 31 and for 9 and 19. previous, when given, receives
// the entry it replaced.
[[nodiscard]] int32_t install_signal_handler(uint32_t signal, uint64_t handler, uint64_t mask,
                                             uint64_t* previous = nullptr);
[[nodiscard]] uint64_t signal_handler(uint32_t signal);

// Marks signal pending in task id and cuts its wait short when it can take
// it. -3 when there is no such task, -22 for a signal outside 1 to 31.
[[nodiscard]] int32_t raise_signal(uint32_t id, uint32_t signal);

// Marks signal pending for the whole program: the first task that can take
// it does, once. One waiting task that can take it is made ready. Callable
// from an interrupt handler.
void raise_process_signal(uint32_t signal);

// What a default "terminate" action runs: the program's exit path. Until
// the program installs one, the machine stops with a message.
using TerminateHook = void (*)(uint32_t signal);
void set_terminate_hook(TerminateHook hook);

extern std::atomic<uint64_t> process_pending_signals;

}  // namespace kernel::sched
