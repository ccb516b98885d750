#pragma once
// Choosing which task runs on each core: per-core FIFO ready queues,
// yielding and preemption, stealing by cores without work, deadlines kept
// per core and checked on every tick, and the periodic reaping of exited
// tasks.
//
// Invariants: a task is in at most one ready queue while it waits to run
// (Task::queued); no core takes a task whose stack another core still runs
// on, or that another core is taking (Task::on_cpu, set by exchange); a task
// that blocks leaves the processor until a waker makes it ready (a core with
// nothing else to run idles, in its idle task or, on the boot processor, in
// place).

#include <atomic>
#include <cstdint>

namespace kernel::sched {

struct Task;
struct CoreLocal;

// False until boot registered task 0; every call here then returns at once.
[[nodiscard]] bool scheduler_running();
// Set by init_scheduler.
extern bool scheduler_started;

// The calling task (null before the scheduler runs): the running task of
// the caller's core, read with interrupts masked.
[[nodiscard]] Task* current_task();
// The calling task's id (0 before the scheduler runs).
[[nodiscard]] uint32_t current_task_id();

// Yield: runs the next ready task of this core, or one stolen from another
// core, and returns when the caller is chosen again. A caller that marked
// itself blocked does not come back before a waker made it ready. Any
// interrupt state; restored on return.
void reschedule();

// From the timer and reschedule interrupts (after their end-of-interrupt):
// switches to the next ready task of this core, if any. Never steals.
void preempt();

// Keeps the calling task on its processor until the matching
// release_processor: preempt leaves it running meanwhile (its explicit
// waits still switch). For spin locks with interrupts enabled that many
// tasks take: a holder preempted among many ready tasks would leave every
// waiter spinning a whole slice while it waits in the queue. Nests.
void hold_processor();
void release_processor();

// The incoming side of every switch: the task switched away from is
// requeued if it is still ready, and may now run elsewhere.
void requeue_previous();

// Marks the caller blocked (if it is running) with a deadline delay_us
// microseconds ahead on this core's sleepers list; the caller calls
// reschedule next. Deadlines wake at the first tick at or after them, never
// before: the tick compares whole milliseconds of the monotonic clock.
void block_until(uint64_t delay_us);
// The same with a deadline on the monotonic clock (ns since boot).
void block_until_at(uint64_t deadline_ns);
// Records task's deadline delay_us microseconds ahead on this core's list
// (replacing one it had), without changing its state.
void set_deadline(Task* task, uint64_t delay_us);
void set_deadline_at(Task* task, uint64_t deadline_ns);
// The monotonic time delay_us from now (saturating).
[[nodiscard]] uint64_t deadline_after_us(uint64_t delay_us);
// Takes the caller's deadline off its list, if still there.
void cancel_deadline(Task* task);
// Blocks the caller for at least delay_us microseconds (0: just yields);
// only a signal ends it sooner.
void sleep_us(uint64_t delay_us);
// Blocks the caller until the monotonic clock reaches deadline_ns (at once
// when it has); only a signal ends it sooner.
void sleep_until(uint64_t deadline_ns);

// Makes a task ready that the caller moved from blocked to ready with
// Task::try_wake: queues it on its core (its pinned core, else the one it
// last ran on), lets go of the record, and sends that core the reschedule
// interrupt when it is another one. Interrupts masked or not.
void enqueue_woken(Task* task);

// The per-tick work of every core (interrupts masked): wakes the tasks
// whose deadlines have passed; on core 0 every 100th tick also reaps.
void tick_sleepers();

// The watchdog's progress mark, kept while the watchdog is armed (a timeout
// from the boot command line; 0 when off). The timer tick compares them.
void note_activity();
extern uint64_t watchdog_timeout_ms;
extern std::atomic<uint64_t> watchdog_last_progress_ms;

// The idle loop of an application processor's idle task.
[[noreturn]] void idle_loop();

}  // namespace kernel::sched
