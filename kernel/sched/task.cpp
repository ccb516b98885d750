/*
 * Creates, joins and reclaims tasks. spawn builds a stack with a prepared first frame, enters the
 * record in task_table and queues it; the new task starts in entry, runs its function and ends in
 * exit, which wakes its joiners. An exited task still stands on its own stack, so reap frees it
 * later, once no core, queue, waker or join entry refers to it. Locks nest in the order
 * task_table_lock, join_lock, then the ready queues. Freed stacks go to a small cache, or to a
 * parked list that drain_released_stacks empties.
 */
#include "kernel/sched/task.h"

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/extended_state.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/heap/global.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"
#include "kernel/mm/paging.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/ring.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"
#include "kernel/sched/tls.h"

extern "C" void task_entry_trampoline();

namespace kernel::sched {

sync::SpinLock task_table_lock;
TaskTable task_table;
// Pages of stacks owned by task records, guard pages included; cached and parked stacks are not
// counted.
std::atomic<uint64_t> stack_page_count{0};

namespace {
namespace x86 = arch::x86_64;
using sync::IrqSpinGuard;

uint32_t table_capacity = 0;

// Ids of reaped tasks, reused oldest first before the counter grows.
sync::SpinLock free_id_lock;
Ring<uint32_t> free_ids;
// Starts at 1 because task 0 is the boot context, which leaves 0 free as the failure result of
// spawn.
std::atomic<uint32_t> next_id{1};

// Released stacks kept for reuse, their guard pages still unmapped.
struct CachedStack {
  // Address of the guard page; the usable stack starts one page above it.
  uint64_t base;
  // Total length including the guard page.
  uint64_t pages;
  uint64_t guard_unmapped;
};
constexpr uint32_t kStackCacheSlots = 8;
sync::SpinLock stack_cache_lock;
CachedStack stack_cache[kStackCacheSlots];
uint32_t stack_cache_count = 0;
// Stacks beyond the cache, waiting for task context to map their guard page
// again and free them; the link lives in the stack's first usable page.
struct ParkedStack {
  ParkedStack* next;
  uint64_t base;
  uint64_t pages;
  uint64_t guard_unmapped;
};
ParkedStack* parked_stacks = nullptr;  // under stack_cache_lock

// Who waits for whom: (target, waiter) pairs in the order they came.
struct JoinEntry {
  uint32_t target;
  uint32_t waiter;
};
sync::SpinLock join_lock;
JoinEntry* join_entries = nullptr;
uint32_t join_count = 0;
uint32_t join_capacity = 0;

// Exited tasks not yet reaped; the tick skips the reaper while it is 0.
std::atomic<uint32_t> exited_waiting{0};

// The caller holds join_lock, since growing replaces the array that the other join helpers walk.
// Capacity goes 16, 32, 64 and so on.
void join_add(uint32_t target, uint32_t waiter) {
  if (join_count == join_capacity) {
    uint32_t capacity = join_capacity == 0 ? 16 : join_capacity * 2;
    auto* entries = new JoinEntry[capacity];
    for (uint32_t i = 0; i < join_count; ++i) entries[i] = join_entries[i];
    delete[] join_entries;
    join_entries = entries;
    join_capacity = capacity;
  }
  join_entries[join_count++] = JoinEntry{target, waiter};
}

// Takes up to max waiters of target off the map, oldest first.
uint32_t join_take(uint32_t target, uint32_t* waiters, uint32_t max) {
  uint32_t taken = 0, kept = 0;
  for (uint32_t i = 0; i < join_count; ++i) {
    if (join_entries[i].target == target && taken < max) {
      waiters[taken++] = join_entries[i].waiter;
    } else {
      join_entries[kept++] = join_entries[i];
    }
  }
  join_count = kept;
  return taken;
}

bool join_names(uint32_t target) {
  for (uint32_t i = 0; i < join_count; ++i) {
    if (join_entries[i].target == target) return true;
  }
  return false;
}

uint32_t take_id() {
  {
    IrqSpinGuard guard(free_id_lock);
    if (!free_ids.empty()) return free_ids.pop_front();
  }
  return next_id.fetch_add(1);
}

void give_back_id(uint32_t id) {
  IrqSpinGuard guard(free_id_lock);
  free_ids.push_back(id);
}

// Only an exact page count matches. Returns 0 when nothing fits, and the caller then allocates a
// fresh run.
uint64_t take_cached_stack(uint64_t pages, uint64_t* guard_unmapped) {
  IrqSpinGuard guard(stack_cache_lock);
  for (uint32_t i = 0; i < stack_cache_count; ++i) {
    if (stack_cache[i].pages != pages) continue;
    uint64_t base = stack_cache[i].base;
    *guard_unmapped = stack_cache[i].guard_unmapped;
    // The last entry fills the hole, as the order of the cache does not matter; the stale copy
    // lies beyond the count.
    stack_cache[i] = stack_cache[--stack_cache_count];
    return base;
  }
  return 0;
}

void free_stack_pages(uint64_t base, uint64_t pages, uint64_t guard_unmapped) {
  // The guard page must be mapped again before the run goes back to the allocator, or its next
  // owner would fault on the first page.
  if (guard_unmapped != 0) (void)mm::map_pages(base, mm::kPageSize, mm::kMapPresent | mm::kMapWritable);
  mm::free_pages(base, pages);
}

void release_stack(Task& record) {
  if (!record.stack_present) return;
  // Cleared first, so a second release of the same record does not give the stack away twice.
  record.stack_present = false;
  stack_page_count.fetch_sub(record.stack_pages);
  IrqSpinGuard guard(stack_cache_lock);
  if (stack_cache_count < kStackCacheSlots) {
    stack_cache[stack_cache_count++] =
        CachedStack{record.stack_base, record.stack_pages, record.guard_unmapped};
    return;
  }
  // The first page is the unmapped guard, so the link is written one page higher.
  auto* parked = reinterpret_cast<ParkedStack*>(record.stack_base + mm::kPageSize);
  *parked = ParkedStack{parked_stacks, record.stack_base, record.stack_pages, record.guard_unmapped};
  parked_stacks = parked;
}

CoreLocal* core_or_null(uint32_t index) { return index < kMaxCores ? core_table[index] : nullptr; }

void push_ready(CoreLocal* core, Task* task) {
  // Set before the push: once the task is in the queue another core may take it at once, and a
  // later store could mark a task that has already left.
  task->queued.store(true);
  IrqSpinGuard guard(core->ready_lock);
  core->ready.push_back(task);
  core->ready_count.fetch_add(1);
}

ContextBlock* new_context_block() {
  auto* block = static_cast<ContextBlock*>(heap::global_alloc(8, sizeof(ContextBlock)));
  if (block == nullptr) arch::x86_64::panic("out of memory for a task context");
  *block = ContextBlock{0, x86::read_fs_base()};
  return block;
}

// A record for a context that is already running here (task 0, an idle task).
Task* running_context_record(uint32_t id, int32_t pinned, uint64_t stack_bottom, uint64_t stack_top) {
  auto* task = new Task;
  task->id = id;
  task->pinned_core = pinned;
  task->context = new_context_block();
  task->save_area = new_save_area();
  if (task->save_area == nullptr) arch::x86_64::panic("out of memory for a task save area");
  task->save_area_present = true;
  task->save_size = x86::extended_state.size;
  task->save_align = x86::extended_state.align;
  task->kernel_stack_bottom = stack_bottom;
  task->kernel_stack_top = stack_top;
  task->set_state(TaskState::Running);
  task->on_cpu.store(true);
  task->sleep.task = task;
  task->futex.task = task;
  CoreLocal* core = current_core();
  task->core.store(core->core_index);
  {
    IrqSpinGuard guard(task_table_lock);
    add_task(id, task);
  }
  core->current_task = task;
  core->current_tid = id;
  return task;
}
}  // namespace

// Needs task_table_lock. The record stays valid only while the lock is held, unless something else
// keeps reap away from it, such as a waker's hold.
Task* task_locked(uint32_t id) { return id < task_table.length ? task_table.slots[id] : nullptr; }

// Needs task_table_lock, because growing frees the old slot array. Capacity starts at 64 and
// doubles until id fits, so id 200 in an empty table gives 256. A record still in the slot is
// released and deleted.
void add_task(uint32_t id, Task* record) {
  if (id >= table_capacity) {
    uint32_t capacity = table_capacity == 0 ? 64 : table_capacity;
    while (capacity <= id) capacity *= 2;
    auto** slots = new Task*[capacity];
    // Slots past the old length are filled with null, so length can later jump over unused ids
    // without exposing garbage.
    for (uint32_t i = 0; i < capacity; ++i) slots[i] = i < task_table.length ? task_table.slots[i] : nullptr;
    delete[] task_table.slots;
    task_table.slots = slots;
    table_capacity = capacity;
  }
  if (id >= task_table.length) task_table.length = id + 1;
  if (Task* old = task_table.slots[id]; old != nullptr) {
    task::release(*old);
    delete old;
  }
  task_table.slots[id] = record;
}

void* new_save_area() {
  uint64_t size = x86::extended_state.size;
  uint64_t align = x86::extended_state.align;
  // The last test accepts only powers of two: 64 & 63 is 0 and passes, while 48 & 47 is 32 and
  // panics.
  if (size == 0 || align == 0 || (align & (align - 1)) != 0) arch::x86_64::panic("invalid xsave layout");
  auto* area = static_cast<uint8_t*>(heap::global_alloc(align, size));
  if (area == nullptr) return nullptr;
  for (uint64_t i = 0; i < size; ++i) area[i] = 0;
  // These two values are written low byte first. They mask the floating-point exceptions; an
  // all-zero area would leave them unmasked, and a new task could trap on its first inexact
  // result.
  area[0] = 0x7F;  // x87 control word 0x037F
  area[1] = 0x03;
  area[24] = 0x80;  // MXCSR 0x1F80
  area[25] = 0x1F;
  return area;
}

void init_scheduler(uint64_t boot_stack_bottom, uint64_t boot_stack_top) {
  CoreLocal* core = current_core();
  running_context_record(0, -1, boot_stack_bottom, boot_stack_top);
  core->idle_tid = 0;
  core->idle_task = nullptr;
  // Set only after task 0 is in the table and is the core's current task, since other calls start
  // relying on both once this is true.
  scheduler_started = true;
  logging::kprint("Dorvani: scheduler initialized\n");
}

void register_idle_task(uint64_t stack_bottom, uint64_t stack_top) {
  CoreLocal* core = current_core();
  // Pinned to the calling core, so it has to run on the processor whose idle task it becomes.
  Task* idle = running_context_record(next_id.fetch_add(1), static_cast<int32_t>(core->core_index),
                                      stack_bottom, stack_top);
  core->idle_task = idle;
  core->idle_tid = idle->id;
}

namespace task {

// Returns the new id, or 0 when the stack or the save area cannot be allocated. core asks for a
// processor; a value outside 0 to cores - 1 leaves the task unpinned.
uint32_t spawn(Entry entry, uint64_t argument, uint8_t priority, uint64_t stack_size, int32_t core,
               const BeforeStart* before) {
  // Spawning happens in task context, where parked stacks may have their guard pages mapped again;
  // doing it first also returns their memory before more is requested.
  drain_released_stacks();
  uint32_t id = take_id();
  // One page more than the usable size, for the guard. With 4 usable pages the run has 5: the
  // stack spans base + 1 page to base + 5 pages.
  uint64_t pages = stack_pages_for(stack_size) + 1;

  uint32_t cores = core_slot_limit.load() == 0 ? 1 : core_slot_limit.load();
  if (cores > kMaxCores) cores = kMaxCores;
  uint32_t counts[kMaxCores];
  bool present[kMaxCores];
  for (uint32_t i = 0; i < cores; ++i) {
    present[i] = core_table[i] != nullptr;
    // Read without the queue locks, so the counts are only a hint for spreading load.
    counts[i] = present[i] ? core_table[i]->ready_count.load() : 0;
  }
  uint32_t chosen = choose_core(core, cores, counts, present);
  int32_t pinned = core >= 0 && static_cast<uint32_t>(core) < cores ? core : -1;

  uint64_t guard_unmapped = 0;
  uint64_t base = take_cached_stack(pages, &guard_unmapped);
  if (base == 0) {
    base = mm::page_allocator().alloc_run(pages);
    if (base == 0) {
      logging::kprint("spawn: out of memory for task {} stack\n", id);
      give_back_id(id);
      return 0;
    }
    auto* bytes = reinterpret_cast<uint64_t*>(base + mm::kPageSize);
    for (uint64_t i = 0; i < (pages - 1) * mm::kPageSize / 8; ++i) bytes[i] = 0;
    // Mapping with no flags removes the present bit, so an overflow faults instead of writing into
    // the memory below. The result is kept because only a page that was really unmapped needs
    // mapping again on release.
    guard_unmapped = mm::map_pages(base, mm::kPageSize, 0) == 0 ? 1 : 0;
  }
  stack_page_count.fetch_add(pages);

  auto* task = new Task;
  task->stack_present = true;
  task->stack_base = base;
  task->stack_pages = pages;
  task->guard_unmapped = guard_unmapped;
  task->kernel_stack_bottom = base + mm::kPageSize;
  task->kernel_stack_top = base + pages * mm::kPageSize;
  task->context = new_context_block();
  // Builds the frame a switch expects of a suspended task, as if this one had been switched out
  // before. Seven words of 8 bytes make the 56 subtracted below: from the stack pointer upwards
  // r15, r14, r13, r12, rbx, rbp and the trampoline as return address.
  auto* frame = reinterpret_cast<uint64_t*>(task->kernel_stack_top);
  frame[-1] = reinterpret_cast<uint64_t>(task_entry_trampoline);
  frame[-2] = 0;                                  // rbp
  frame[-3] = 0;                                  // rbx
  frame[-4] = reinterpret_cast<uint64_t>(entry);  // r12
  frame[-5] = argument;                           // r13
  frame[-6] = 0;                                  // r14
  frame[-7] = 0;                                  // r15
  task->context->stack_pointer = task->kernel_stack_top - 56;

  task->save_area = new_save_area();
  if (task->save_area == nullptr) {
    logging::kprint("spawn: out of memory for task {} xsave\n", id);
    give_back_id(id);
    // The record is not in the table yet, so nobody else can see it and it can be torn down here.
    // release skips the save area because save_area_present is not set yet.
    release(*task);
    delete task;
    return 0;
  }
  task->save_area_present = true;
  task->save_size = x86::extended_state.size;
  task->save_align = x86::extended_state.align;
  task->id = id;
  task->pinned_core = pinned;
  task->core.store(chosen);
  task->priority = priority;
  task->set_state(TaskState::Ready);
  task->sleep.task = task;
  task->futex.task = task;
  {
    IrqSpinGuard guard(task_table_lock);
    add_task(id, task);
  }
  // The record can already be found by its id, but the task cannot run before it is queued, so the
  // hook finishes ahead of the task's first instruction.
  if (before != nullptr) before->run(id, before->context);
  CoreLocal* target = core_or_null(chosen);
  push_ready(target, task);
  CoreLocal* self = current_core();
  uint32_t here = self != nullptr && scheduler_running() ? self->core_index : 0;
  // Another core would otherwise notice the new task only at its next tick or yield.
  if (chosen != here) x86::send_ipi(target->lapic_id, x86::kVectorReschedule);
  return id;
}

void entry(Entry entry, uint64_t argument) {
  // A new task does not return from a switch inside reschedule, so it must do the incoming side
  // itself. Until then the previous task is not requeued and its stack still counts as in use.
  // Interrupts stay off up to that point.
  requeue_previous();
  x86::enable_interrupts();
  Task* self = current_task();
  TlsBlock tls = make_tls_block();
  // Recorded in the task so that release can free the block after the task is gone.
  self->tls_block = tls.block;
  self->tls_pages = tls.pages;
  x86::write_fs_base(tls.thread_pointer);
  entry(argument);
  exit();
}

void exit() {
  Task* self = current_task();
  if (self == nullptr) arch::x86_64::panic("task exit before the scheduler runs");
  // An exited task preempted here would never run again, and the joiners it
  // has made ready would never be queued.
  x86::disable_interrupts();
  bool first = true;
  for (;;) {
    // Waiters are taken in batches to bound the stack arrays. 40 waiters take two rounds, 32 and
    // 8; exactly 32 also take two, the second finding none.
    constexpr uint32_t kBatch = 32;
    uint32_t waiters[kBatch];
    Task* ready[kBatch];
    uint32_t n = 0, taken;
    {
      IrqSpinGuard guard(task_table_lock);
      // Set under the same lock join holds while it tests the state and adds its entry. A joiner
      // therefore either sees Exited or is already listed for join_take below.
      if (first) self->set_state(TaskState::Exited);
      {
        sync::SpinGuard join(join_lock);
        taken = join_take(self->id, waiters, kBatch);
      }
      for (uint32_t i = 0; i < taken; ++i) {
        Task* waiter = task_locked(waiters[i]);
        // try_wake fails for a waiter that is no longer blocked, for example one a signal woke
        // first, or one listed twice after such a wake.
        if (waiter != nullptr && waiter->try_wake(WakeReason::Woken)) ready[n++] = waiter;
      }
    }
    first = false;
    for (uint32_t i = 0; i < n; ++i) enqueue_woken(ready[i]);
    if (taken < kBatch) break;
  }
  // Counted once all joiners are queued. reap cannot take the record before that anyway, as on_cpu
  // holds until the task has switched away.
  exited_waiting.fetch_add(1);
  for (;;) {
    reschedule();
    x86::halt();
  }
}

// Returns 0 when the task has exited or is unknown, so joining a reaped id succeeds at once. -35
// refuses a task that names itself.
int32_t join(uint32_t id) {
  if (!scheduler_running()) return 0;
  Task* self = current_task();
  // A signal can end the wait early, so the target is looked up again after each wake.
  for (;;) {
    {
      IrqSpinGuard guard(task_table_lock);
      Task* target = task_locked(id);
      if (target == nullptr || target->load_state() == TaskState::Exited) return 0;
      if (target == self) return -35;  // it would wait for itself forever
      // Blocked is set before the entry becomes visible and under the table lock, so exit finds a
      // waiter that try_wake can wake even if reschedule has not been reached yet.
      self->set_state(TaskState::Blocked);
      sync::SpinGuard join(join_lock);
      join_add(id, self->id);
    }
    reschedule();
    check_signals();
  }
}

// Frees what the record owns but not the record itself. Each part is marked as gone, so a partly
// built record or a second call is harmless. It must not run on the stack it releases.
void release(Task& record) {
  release_stack(record);
  if (record.context != nullptr) {
    heap::global_dealloc_masked(record.context, 8, sizeof(ContextBlock));
    record.context = nullptr;
  }
  if (record.save_area_present) {
    heap::global_dealloc_masked(record.save_area, record.save_align, record.save_size);
    record.save_area_present = false;
    record.save_area = nullptr;
  }
  if (record.tls_block != 0) {
    mm::free_pages(record.tls_block, record.tls_pages);
    record.tls_block = 0;
  }
}

// Frees up to 128 exited tasks and returns how many. It only tries its locks, since it also runs
// from the timer tick, and gives up with 0 when one is busy; a later call picks up the work.
uint32_t reap() {
  if (exited_waiting.load() == 0) return 0;
  constexpr uint32_t kMaxReaped = 128;
  Task* reaped[kMaxReaped];
  uint32_t n = 0;
  {
    // try_lock does not mask interrupts by itself; a handler on this core that wanted one of these
    // locks would spin on it forever.
    x86::InterruptGuard irq;
    if (!task_table_lock.try_lock()) return 0;
    if (!join_lock.try_lock()) {
      task_table_lock.unlock();
      return 0;
    }
    // The ready queues are held too: a queue may still list an exited task
    // (a stale entry, dropped when it comes up), and a core dropping one
    // reads the record until it lets go of its queue.
    uint32_t cores = core_slot_limit.load() < kMaxCores ? core_slot_limit.load() : kMaxCores;
    uint32_t held = 0;
    while (held < cores && (core_table[held] == nullptr || core_table[held]->ready_lock.try_lock())) ++held;
    // Records are collected only when every queue is held. Otherwise held counts just the leading
    // slots passed, and exactly those are unlocked below.
    if (held == cores) {
      for (uint32_t id = 0; id < task_table.length && n < kMaxReaped; ++id) {
        Task* task = task_table.slots[id];
        // Exited alone is not enough: the task may still be on its stack, be listed in a queue, or
        // be held by a waker that has yet to call enqueue_woken.
        if (task == nullptr || task->load_state() != TaskState::Exited || task->on_cpu.load() ||
            task->queued.load() || task->wakers.load() != 0)
          continue;
        bool in_use = false;
        for (uint32_t c = 0; c < kMaxCores && !in_use; ++c) {
          CoreLocal* core = core_table[c];
          if (core == nullptr) continue;
          in_use = core->current_task == task || core->previous_task.load() == task;
        }
        // A join entry still naming this id would wake its waiter for the wrong task once the id
        // is reused.
        if (in_use || join_names(id)) continue;
        task_table.slots[id] = nullptr;
        reaped[n++] = task;
      }
    }
    for (uint32_t c = 0; c < held; ++c) {
      if (core_table[c] != nullptr) core_table[c]->ready_lock.unlock();
    }
    join_lock.unlock();
    task_table_lock.unlock();
  }
  // Freed after the locks are dropped, which is sound because the cleared slots make the records
  // unreachable by id. The id goes back last, so it is not reused while the old record exists.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = reaped[i]->id;
    release(*reaped[i]);
    delete reaped[i];
    give_back_id(id);
  }
  exited_waiting.fetch_sub(n);
  return n;
}

void drain_released_stacks() {
  for (;;) {
    ParkedStack taken;
    {
      IrqSpinGuard guard(stack_cache_lock);
      if (parked_stacks == nullptr) return;
      // Copied out before unlocking, because the list node lies inside the stack that is about to
      // be freed.
      taken = *parked_stacks;
      parked_stacks = taken.next;
    }
    free_stack_pages(taken.base, taken.pages, taken.guard_unmapped);
  }
}

}  // namespace task
}  // namespace kernel::sched

// Entry point with an unmangled name, callable from assembly. It does not return, because entry
// finishes in exit.
extern "C" [[noreturn]] void dorvani_task_entry(kernel::sched::task::Entry entry, uint64_t argument) {
  kernel::sched::task::entry(entry, argument);
}
