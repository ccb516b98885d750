#include "kernel/sched/scheduler.h"

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/extended_state.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/clock/clock.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/task.h"

extern "C" void switch_context(kernel::sched::ContextBlock* old_context, uint64_t new_stack_pointer,
                               uint64_t new_fs_base, void* old_save_area, void* new_save_area,
                               uint64_t use_xsave);

namespace kernel::sched {

namespace {
namespace x86 = arch::x86_64;

constexpr uint64_t kLowestStack = 0x100000;
constexpr uint32_t kReapEveryTicks = 100;
constexpr uint32_t kWakesPerTick = 128;

std::atomic<uint32_t> reaper_ticks{0};

// Takes a popped entry off the books: true when its task may run. A wake
// can queue a task after it already went on running (it was woken on its
// way into a wait, before it switched away); by the time the entry comes up
// the task may be blocked in a later wait, or have exited. Such an entry is
// stale and dropped: running it would end that later wait with no cause. A
// waker that makes the task ready after the drop finds it unqueued and
// queues it afresh (queued is cleared before the state is read, the waker
// sets the state before it tests queued).
bool claim(Task* task, const Task* current) {
  task->queued.store(false);
  TaskState state = task->load_state();
  return state == TaskState::Ready || (state == TaskState::Running && task == current);
}

// Interrupts are masked in every caller: a queue lock is never held where
// an interrupt could spin on it.
Task* pop_local(CoreLocal* core) {
  sync::SpinGuard guard(core->ready_lock);
  for (uint32_t n = core->ready.size(); n > 0; --n) {
    Task* task = core->ready.pop_front();
    bool self = task == core->current_task;
    if (!self && task->on_cpu.exchange(true)) {
      // Still leaving another core, or being taken by one: it stays queued
      // for a later pass.
      core->ready.push_back(task);
      continue;
    }
    core->ready_count.fetch_sub(1);
    if (claim(task, core->current_task)) return task;
    if (!self) task->on_cpu.store(false);
  }
  return nullptr;
}

// The newest task of another core's queue, when it may run here and no core
// still runs on its stack. Never waits for another core's lock.
Task* steal(CoreLocal* self) {
  uint32_t cores = core_slot_limit.load();
  if (cores < 2) return nullptr;
  if (cores > kMaxCores) cores = kMaxCores;
  uint32_t start = static_cast<uint32_t>(x86::rdtsc()) % cores;
  for (uint32_t i = 0; i < cores; ++i) {
    uint32_t index = (start + i) % cores;
    CoreLocal* victim = core_table[index];
    if (index == self->core_index || victim == nullptr) continue;
    if (!victim->ready_lock.try_lock()) continue;
    Task* task = victim->ready.empty() ? nullptr : victim->ready.back();
    // A ready task that runs nowhere stays ready until it runs: only the
    // task itself blocks itself.
    bool movable = task != nullptr && task->load_state() == TaskState::Ready &&
                   (task->pinned_core < 0 || static_cast<uint32_t>(task->pinned_core) == self->core_index) &&
                   task != victim->current_task && task != victim->previous_task.load() &&
                   task != victim->idle_task && !task->on_cpu.exchange(true);
    if (movable) {
      victim->ready.pop_back();
      victim->ready_count.fetch_sub(1);
      task->queued.store(false);
    }
    victim->ready_lock.unlock();
    if (movable) return task;
  }
  return nullptr;
}

[[noreturn]] void bad_stack(uint64_t new_sp, ContextBlock* old_context) {
  x86::serial_write_raw("\n!!! BAD SP: new_sp=");
  x86::serial_write_hex(new_sp);
  x86::serial_write_raw(" old_ctx=");
  x86::serial_write_hex(reinterpret_cast<uint64_t>(old_context));
  x86::serial_write_raw("\n");
  x86::reset_machine();
}

// Interrupts masked. Returns when current runs again, possibly on another core.
void switch_to(CoreLocal* core, Task* current, Task* next) {
  next->set_state(TaskState::Running);
  next->on_cpu.store(true);
  next->core.store(core->core_index);
  core->current_task = next;
  core->current_tid = next->id;
  core->idling = false;
  if (next != core->idle_task) note_activity();
  core->previous_task.store(current);
  core->previous_tid = current->id;
  core->kernel_stack_bottom = next->kernel_stack_bottom;
  core->kernel_stack_top = next->kernel_stack_top;
  uint64_t new_sp = next->context->stack_pointer;
  if (new_sp < kLowestStack) bad_stack(new_sp, current->context);
  switch_context(current->context, new_sp, next->context->fs_base, current->save_area, next->save_area,
                 x86::extended_state.use_xsave ? 1 : 0);
  requeue_previous();
}

}  // namespace

void set_deadline_at(Task* task, uint64_t deadline_ns) {
  cancel_deadline(task);
  CoreLocal* core = current_core();
  // The first tick at or after the millisecond that holds the deadline: the
  // tick compares whole milliseconds of the same clock, so it never fires
  // before deadline_ns.
  uint64_t deadline = deadline_ns / 1'000'000 + (deadline_ns % 1'000'000 != 0 ? 1 : 0);
  sync::IrqSpinGuard guard(core->sleepers_lock);
  task->sleep.deadline = deadline;
  task->sleep.core = core->core_index;
  core->sleepers.insert(&task->sleep);
}

uint64_t deadline_after_us(uint64_t delay_us) {
  uint64_t delay_ns = delay_us > UINT64_MAX / 1000 ? UINT64_MAX : delay_us * 1000;
  uint64_t now = clock::monotonic_ns();
  return delay_ns > UINT64_MAX - now ? UINT64_MAX : now + delay_ns;
}

void set_deadline(Task* task, uint64_t delay_us) { set_deadline_at(task, deadline_after_us(delay_us)); }

bool scheduler_started = false;
uint64_t watchdog_timeout_ms = 0;
std::atomic<uint64_t> watchdog_last_progress_ms{0};

bool scheduler_running() { return scheduler_started; }

Task* current_task() {
  if (!scheduler_started) return nullptr;
  // Masked: preempted between reading its core and that core's current
  // task, a caller resumed elsewhere would read the task that now runs
  // there, and block or end it instead of itself.
  x86::InterruptGuard irq;
  CoreLocal* core = current_core();
  return core != nullptr ? core->current_task : nullptr;
}

uint32_t current_task_id() {
  Task* task = current_task();
  return task != nullptr ? task->id : 0;
}

void reschedule() {
  if (!scheduler_started) return;
  uint64_t flags = x86::interrupts_save_disable();
  CoreLocal* core = current_core();
  Task* current = core->current_task;
  if (current->load_state() == TaskState::Running) current->set_state(TaskState::Ready);
  for (;;) {
    core = current_core();
    Task* next = pop_local(core);
    if (next == nullptr) next = steal(core);
    if (next == current) {
      current->set_state(TaskState::Running);
      break;
    }
    if (next != nullptr) {
      switch_to(core, current, next);
      break;
    }
    TaskState state = current->load_state();
    if (state == TaskState::Ready || state == TaskState::Running) {
      current->set_state(TaskState::Running);
      break;
    }
    if (core->idle_task != nullptr && current != core->idle_task) {
      switch_to(core, current, core->idle_task);
      break;
    }
    // Blocked or exited with nothing else to run and no idle context: idle
    // here until an interrupt brings work (a preemption may switch away and
    // come back, ready).
    core->idling = true;
    asm volatile("sti\n\thlt\n\tcli" ::: "memory");
    current_core()->idling = false;
    if (current->load_state() == TaskState::Running) break;
  }
  x86::interrupts_restore(flags);
}

void preempt() {
  if (!scheduler_started) return;
  CoreLocal* core = current_core();
  if (core == nullptr || core->current_task == nullptr || core->kernel_stack_top == 0) return;
  Task* current = core->current_task;
  if (current->holds != 0) return;
  Task* next = pop_local(core);
  if (next == nullptr) return;
  if (next == current) {
    current->set_state(TaskState::Running);
    return;
  }
  if (current->load_state() == TaskState::Running) current->set_state(TaskState::Ready);
  switch_to(core, current, next);
}

void hold_processor() {
  if (Task* task = current_task()) ++task->holds;
}

void release_processor() {
  // A hold taken before the scheduler ran was never counted: no underflow
  // that would leave the task unpreemptible for good.
  Task* task = current_task();
  if (task != nullptr && task->holds != 0) --task->holds;
}

void requeue_previous() {
  CoreLocal* core = current_core();
  Task* previous = core->previous_task.exchange(nullptr);
  core->previous_tid = kNoTask;
  if (previous == nullptr) return;
  previous->on_cpu.store(false);
  if (previous == core->idle_task || previous->load_state() != TaskState::Ready) return;
  if (previous->queued.exchange(true)) return;
  sync::SpinGuard guard(core->ready_lock);
  core->ready.push_back(previous);
  core->ready_count.fetch_add(1);
}

void block_until(uint64_t delay_us) { block_until_at(deadline_after_us(delay_us)); }

void block_until_at(uint64_t deadline_ns) {
  if (!scheduler_started) return;
  x86::InterruptGuard irq;
  Task* task = current_task();
  uint8_t running = static_cast<uint8_t>(TaskState::Running);
  (void)task->state.compare_exchange_strong(running, static_cast<uint8_t>(TaskState::Blocked));
  task->wake_reason.store(static_cast<uint8_t>(WakeReason::None));
  set_deadline_at(task, deadline_ns);
}

void cancel_deadline(Task* task) {
  if (!task->sleep.listed) return;
  CoreLocal* core = core_table[task->sleep.core];
  sync::IrqSpinGuard guard(core->sleepers_lock);
  core->sleepers.remove(&task->sleep);
}

void sleep_us(uint64_t delay_us) {
  if (delay_us == 0 || !scheduler_started) {
    reschedule();
    return;
  }
  sleep_until(deadline_after_us(delay_us));
}

void sleep_until(uint64_t deadline_ns) {
  if (!scheduler_started) return;
  Task* self = current_task();
  // Only the deadline or a signal ends the sleep: a return for another
  // reason sleeps on.
  while (clock::monotonic_ns() < deadline_ns) {
    block_until_at(deadline_ns);
    reschedule();
    cancel_deadline(self);
    if (static_cast<WakeReason>(self->wake_reason.load()) == WakeReason::Signal) return;
  }
}

void enqueue_woken(Task* task) {
  uint32_t target = task->pinned_core >= 0 ? static_cast<uint32_t>(task->pinned_core) : task->core.load();
  CoreLocal* core = target < kMaxCores ? core_table[target] : nullptr;
  if (core == nullptr) core = core_table[0];
  if (task->queued.exchange(true)) {
    task->wakers.fetch_sub(1);
    return;
  }
  {
    sync::IrqSpinGuard guard(core->ready_lock);
    core->ready.push_back(task);
    core->ready_count.fetch_add(1);
  }
  // The last touch of the record: once queued it may run, exit and go.
  task->wakers.fetch_sub(1);
  if (core != current_core()) x86::send_ipi(core->lapic_id, x86::kVectorReschedule);
}

void tick_sleepers() {
  if (!scheduler_started) return;
  CoreLocal* core = current_core();
  if (core == nullptr || core->current_task == nullptr) return;
  Task* woken[kWakesPerTick];
  uint32_t n = 0;
  if (core->sleepers_lock.try_lock()) {
    uint64_t now = clock::uptime_ms();
    while (n < kWakesPerTick) {
      SleepNode* node = core->sleepers.pop_due(now);
      if (node == nullptr) break;
      // The transition under the lock: a task still listed cannot have
      // gone, so the record is alive while its state changes.
      if (node->task->try_wake(WakeReason::Deadline)) woken[n++] = node->task;
    }
    core->sleepers_lock.unlock();
  }
  for (uint32_t i = 0; i < n; ++i) enqueue_woken(woken[i]);
  if (core->core_index == 0 && reaper_ticks.fetch_add(1) % kReapEveryTicks == 0) (void)task::reap();
}

void note_activity() {
  if (watchdog_timeout_ms != 0) watchdog_last_progress_ms.store(clock::uptime_ms());
}

void idle_loop() {
  for (;;) {
    reschedule();
    x86::disable_interrupts();
    current_core()->idling = true;
    asm volatile("sti\n\thlt" ::: "memory");
  }
}

}  // namespace kernel::sched
