#pragma once
// Tasks: every thread of the machine. The record, the global task table
// (index = task id), creation, the first entry of a new task, its exit and
// the release of what it owned. Choosing what runs is scheduler.h.

#include <atomic>
#include <cstdint>

#include "kernel/sched/wait_lists.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::sched {

enum class TaskState : uint8_t { Ready = 0, Running = 1, Blocked = 2, Exited = 3 };

// What switch_context saves and loads: the stack pointer, then the FS base.
struct ContextBlock {
  uint64_t stack_pointer;
  uint64_t fs_base;
};

// Why a blocked task was made ready again (read by the wait it returns to).
enum class WakeReason : uint8_t { None, Woken, Deadline, Signal };

struct Task {
  bool save_area_present = false;
  void* save_area = nullptr;
  uint64_t save_size = 0;
  uint64_t save_align = 0;
  bool stack_present = false;
  uint64_t stack_base = 0;   // lowest address of the allocation: the guard page
  uint64_t stack_pages = 0;  // guard page included
  uint64_t guard_unmapped = 0;
  ContextBlock* context = nullptr;
  std::atomic<uint64_t> pending_signals{0};
  std::atomic<uint64_t> blocked_signals{0};
  uint32_t id = 0;
  int32_t pinned_core = -1;
  std::atomic<uint32_t> core{0};  // where it last ran or was queued; wakes aim here
  std::atomic<uint8_t> state{0};  // a TaskState
  uint8_t priority = 0;

  // Where interrupts taken while it runs put their frames.
  uint64_t kernel_stack_bottom = 0;
  uint64_t kernel_stack_top = 0;
  // Its thread-local block (pages from the page allocator), if it made one.
  uint64_t tls_block = 0;
  uint64_t tls_pages = 0;
  // Held by exactly one ready queue while set; keeps an id from being
  // queued twice.
  std::atomic<bool> queued{false};
  // Set from the moment a processor takes it from a ready queue until the
  // switch away from it has completed: the taker sets it by exchange, so of
  // two processors that find it queued at once (a waker or the switch away
  // may queue it again while it is being taken) only one runs it.
  std::atomic<bool> on_cpu{false};
  // Wakers between making it ready and queuing it: its record outlives
  // them (meanwhile it may run through an older queue entry and exit).
  std::atomic<uint32_t> wakers{0};
  std::atomic<uint8_t> wake_reason{0};  // a WakeReason
  // Nonzero while it holds a spin lock that others wait on without
  // sleeping: the timer and reschedule interrupts leave it running
  // (sched::hold_processor).
  uint32_t holds = 0;
  SleepNode sleep;
  FutexNode futex;
  // Of a thread of the program: the word the exit clears and wakes (the C
  // library's join waits on it), and the blocked signals above 31, which
  // the kernel never delivers but the program may set and read back.
  uint64_t clear_child_tid = 0;
  uint64_t high_signal_mask = 0;

  [[nodiscard]] TaskState load_state() const { return static_cast<TaskState>(state.load()); }
  void set_state(TaskState s) { state.store(static_cast<uint8_t>(s)); }
  // Blocked → Ready, by exactly one waker; false when it was not blocked.
  bool try_unblock(WakeReason why) {
    uint8_t expected = static_cast<uint8_t>(TaskState::Blocked);
    if (!state.compare_exchange_strong(expected, static_cast<uint8_t>(TaskState::Ready))) return false;
    wake_reason.store(static_cast<uint8_t>(why));
    return true;
  }
  // try_unblock for a waker that queues the task after letting go of the
  // lock it woke it under: on true, the caller must pass it to
  // enqueue_woken, which lets go of the record.
  bool try_wake(WakeReason why) {
    wakers.fetch_add(1);
    if (try_unblock(why)) return true;
    wakers.fetch_sub(1);
    return false;
  }
};

// The task table and its lock (always taken with interrupts masked, so
// interrupt handlers may take it too).
extern sync::SpinLock task_table_lock;
// With task_table_lock held: the record of id, or null.
[[nodiscard]] Task* task_locked(uint32_t id);
// With task_table_lock held: stores record at index id, growing the table;
// a record already there is released and freed.
void add_task(uint32_t id, Task* record);
// With task_table_lock held: calls f(Task*) for every record in the table.
template <typename F>
void for_each_task_locked(F f);

// Pages held by task stacks (guard pages included).
extern std::atomic<uint64_t> stack_page_count;

namespace task {

using Entry = void (*)(uint64_t argument);

// Work spawn does once the new task has its id and before any core can run
// it (the thread-creation call writes the new id where the program reads it
// before the thread can exit).
struct BeforeStart {
  void (*run)(uint32_t id, void* context);
  void* context;
};

// Creates a task running entry(argument) on a stack of its own and queues
// it. stack_size in bytes (0: 1 MiB); core: -1 for any, else the core to
// pin it to. Returns its id, or 0 when no memory was left for its stack or
// save area. Task context only.
[[nodiscard]] uint32_t spawn(Entry entry, uint64_t argument, uint8_t priority, uint64_t stack_size,
                             int32_t core, const BeforeStart* before = nullptr);

// The first code of every new task (reached through task_entry_trampoline).
[[noreturn]] void entry(Entry entry, uint64_t argument);

// Ends the calling task: marks it exited, makes its joiners ready and gives
// up the processor for good.
[[noreturn]] void exit();

// Blocks until task id has exited (at once when no such task exists).
// Returns 0. A wait cut short by a signal delivers it and waits on.
int32_t join(uint32_t id);

// Frees what a record owns: stack, context block, save area, thread-local
// block. Stacks go to the stack cache (8 entries) while it has room.
void release(Task& record);

// Reaps exited tasks nobody can still be running on or waiting for: their
// records are freed and their ids recycled. Returns how many. Bounded work
// (128 per call), callable from an interrupt handler.
uint32_t reap();

// Stacks that release could not keep (cache full) are handed back to the
// page allocator here, in task context (it changes page tables).
void drain_released_stacks();

}  // namespace task

// Boot: registers the running context as task 0 on core 0 and sets the
// scheduler running. "Dorvani: scheduler initialized".
void init_scheduler(uint64_t boot_stack_bottom, uint64_t boot_stack_top);

// An application processor: registers its running context as its idle task.
void register_idle_task(uint64_t stack_bottom, uint64_t stack_top);

// A zeroed extended-state area with the x87 control word 0x037F and MXCSR
// 0x1F80, of the size and alignment the boot chose; null when the heap
// refuses.
[[nodiscard]] void* new_save_area();

// Internal to the table: grow-and-walk helpers.
struct TaskTable {
  Task** slots = nullptr;
  uint32_t length = 0;
};
extern TaskTable task_table;

template <typename F>
void for_each_task_locked(F f) {
  for (uint32_t i = 0; i < task_table.length; ++i) {
    if (task_table.slots[i] != nullptr) f(task_table.slots[i]);
  }
}

}  // namespace kernel::sched
