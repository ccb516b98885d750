// Proves tasks and the scheduler on any number of processors: sleepers
// never wake before their deadlines, a task that never yields leaves room
// for others (preempted on one processor), a task that holds its processor
// is not preempted until it lets go, a task that waits for the network lock
// stays preemptible, yields alternate two tasks, exited
// tasks are joined and reaped, and their ids and stacks are reused.

#include <atomic>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/logging/kprint.h"
#include "kernel/net/net_state.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"

namespace kernel::boot {

namespace {
using logging::kprint;
namespace task = sched::task;

// Each sleeper sleeps until ms after a common start, set once all three
// run, so that a late start of one task does not change the order of the
// deadlines.
std::atomic<uint64_t> sleepers_start{0};
std::atomic<uint32_t> sleepers_started{0};
std::atomic<bool> woke_early[3];
void sleeper(uint64_t ms) {
  sleepers_started.fetch_add(1);
  while (sleepers_start.load() == 0) sched::reschedule();
  uint64_t until = sleepers_start + ms;
  // An absolute deadline: a relative one computed late (the task preempted
  // in between) would reorder the sleepers.
  sched::sleep_until(until * 1'000'000);
  // Judged by main: with several processors the sleepers wake on their
  // own cores, in an order a slow processor may change.
  woke_early[ms / 10 - 1].store(clock::uptime_ms() < until);
}

std::atomic<bool> stop_spinning{false};
std::atomic<uint64_t> spins{0};
void spinner(uint64_t) {
  while (!stop_spinning.load()) spins.fetch_add(1);
}

// Pinned to the core of a task that holds its processor.
std::atomic<bool> stop_rival{false};
std::atomic<uint64_t> rival_spins{0};
void rival(uint64_t) {
  while (!stop_rival.load()) rival_spins.fetch_add(1);
}

// Takes the network lock as the tick does, without holding its processor,
// and keeps it long enough to be preempted.
std::atomic<bool> raw_taken{false};
void raw_lock_holder(uint64_t) {
  net::NetState& net = net::net_state();
  while (!net.lock.try_lock()) sched::reschedule();
  raw_taken.store(true);
  uint64_t from = clock::uptime_ms();
  while (clock::uptime_ms() - from < 30) arch::x86_64::pause();
  net.lock.unlock();
}

std::atomic<uint32_t> turn{0};
std::atomic<bool> alternation_broken{false};
// Two of these take turns by yielding: each waits for its own parity.
void alternator(uint64_t parity) {
  for (uint32_t round = 0; round < 50; ++round) {
    while (turn.load() % 2 != parity) sched::reschedule();
    if (turn.load() / 2 != round) alternation_broken.store(true);
    turn.fetch_add(1);
  }
}

void nothing(uint64_t) {}

uint64_t stack_of(uint32_t id) {
  sync::IrqSpinGuard guard(sched::task_table_lock);
  sched::Task* t = sched::task_locked(id);
  return t != nullptr ? t->stack_base : 0;
}

uint32_t spawn_or_fail(task::Entry entry, uint64_t argument, uint64_t stack = 0, int32_t core = -1) {
  uint32_t id = task::spawn(entry, argument, 2, stack, core);
  if (id == 0) kprint("test: FAILED: spawn\n");
  return id;
}
}  // namespace

void run_program(int, char**, char**) {
  uint32_t ids[3] = {spawn_or_fail(sleeper, 30), spawn_or_fail(sleeper, 10), spawn_or_fail(sleeper, 20)};
  while (sleepers_started.load() < 3) sched::reschedule();
  sleepers_start.store(clock::uptime_ms());
  for (uint32_t id : ids) (void)task::join(id);
  for (uint64_t i = 0; i < 3; ++i)
    kprint("test: sleeper {} woke, not before its deadline: {}\n", (i + 1) * 10,
           woke_early[i].load() ? "no" : "yes");
  kprint("test: sleepers joined\n");

  uint32_t spinner_id = spawn_or_fail(spinner, 0);
  uint64_t start = clock::uptime_ms();
  sched::sleep_us(50'000);
  kprint("test: main ran beside a spinning task ({} ms)\n", clock::uptime_ms() - start >= 50 ? "50" : "<50");
  stop_spinning.store(true);
  (void)task::join(spinner_id);
  if (spins.load() == 0) kprint("test: FAILED: the spinner never ran\n");

  uint32_t a = spawn_or_fail(alternator, 0), b = spawn_or_fail(alternator, 1);
  (void)task::join(a);
  (void)task::join(b);
  kprint("test: yields alternated {} turns{}\n", turn.load(), alternation_broken.load() ? " FAILED" : "");

  uint32_t first[20];
  uint64_t stacks[20];
  for (uint32_t i = 0; i < 20; ++i) {
    first[i] = spawn_or_fail(nothing, 0, 20'000);
    stacks[i] = stack_of(first[i]);
  }
  for (uint32_t id : first) (void)task::join(id);
  // The reaper runs on the tick: give it a few passes.
  sched::sleep_us(400'000);
  task::drain_released_stacks();
  uint32_t highest = 0;
  for (uint32_t id : first) highest = id > highest ? id : highest;
  uint32_t again = spawn_or_fail(nothing, 0, 20'000, 0);
  uint64_t again_stack = stack_of(again);
  bool reused_stack = false;
  for (uint64_t stack : stacks) reused_stack = reused_stack || stack == again_stack;
  bool reused_id = again <= highest;
  kprint("test: reaped id reused: {}\n", reused_id ? "yes" : "no");
  kprint("test: cached stack reused: {}\n", reused_stack ? "yes" : "no");
  (void)task::join(again);
  kprint("test: joining an exited task returns at once: {}\n", task::join(first[0]) == 0 ? "yes" : "no");
  // Last: the tasks below would take places in the stack cache.
  // Ticks land during the hold with the rival ready on the same core:
  // none may switch to it until the hold ends.
  sched::hold_processor();
  uint32_t rival_id = spawn_or_fail(rival, 0, 0, static_cast<int32_t>(sched::current_core()->core_index));
  uint64_t held_from = clock::uptime_ms();
  while (clock::uptime_ms() - held_from < 30) arch::x86_64::pause();
  uint64_t spins_during_hold = rival_spins.load();
  sched::release_processor();
  uint64_t released_at = clock::uptime_ms();
  while (rival_spins.load() == 0 && clock::uptime_ms() - released_at < 10'000) arch::x86_64::pause();
  stop_rival.store(true);
  (void)task::join(rival_id);
  kprint("test: a task that holds its processor is not preempted: {}\n",
         spins_during_hold == 0 ? "yes" : "no");
  kprint("test: once it lets go, preemption comes back: {}\n", rival_spins.load() > 0 ? "yes" : "no");

  // The holder runs on this processor; a waiter that kept the processor
  // while it spun would never let it finish (the machine then hangs).
  sched::hold_processor();
  uint32_t holder_id =
      spawn_or_fail(raw_lock_holder, 0, 0, static_cast<int32_t>(sched::current_core()->core_index));
  sched::release_processor();
  while (!raw_taken.load()) sched::reschedule();
  { net::NetGuard network; }
  (void)task::join(holder_id);
  kprint("test: a task that waits for the network lock stays preemptible: yes\n");
  kprint("test: done\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
