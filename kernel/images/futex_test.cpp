// Proves futexes and signals: waiters are woken oldest first, one or all,
// per address even inside one bucket; a timed wait ends in -110 after its
// time-out, a changed word returns at once; pending signals are delivered
// one per check, lowest first, a blocked one after its block is lifted, a
// process signal (the power button's, pressed twice) once in one task; a
// default terminate takes the exit path.

#include <atomic>

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/futex.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"
#include "kernel/sched/task.h"
#include "kernel/sched/wait_lists.h"

namespace kernel::boot {

namespace {
using logging::kprint;
namespace task = sched::task;

bool blocked(uint32_t id) {
  sync::IrqSpinGuard guard(sched::task_table_lock);
  sched::Task* t = sched::task_locked(id);
  return t != nullptr && t->load_state() == sched::TaskState::Blocked;
}
void wait_until_blocked(uint32_t id) {
  for (uint32_t i = 0; i < 1'000'000 && !blocked(id); ++i) sched::reschedule();
}

uint32_t word = 0;
// Each waiter's result, printed by the main task once it joined the waiter:
// a woken waiter may run before the waker prints what its wake took.
int32_t woke_with[8];
void waiter(uint64_t n) { woke_with[n] = sched::futex_wait(&word, 0, false, 0); }

alignas(8) uint32_t words[256];
std::atomic<uint32_t> woken_on[256];
void bucket_waiter(uint64_t index) {
  (void)sched::futex_wait(&words[index], 0, false, 0);
  woken_on[index].fetch_add(1);
}

std::atomic<uint32_t> handled[32];
uint32_t order[8];
std::atomic<uint32_t> order_length{0};
void handler(int signal) {
  handled[signal].fetch_add(1);
  order[order_length.fetch_add(1) % 8] = static_cast<uint32_t>(signal);
}
// A check of the caller's signals, as every wait makes one.
void check() {
  uint32_t other = 1;
  (void)sched::futex_wait(&other, 0, false, 0);
}

uint32_t parked = 0;
void parked_waiter(uint64_t) {
  while (__atomic_load_n(&parked, __ATOMIC_SEQ_CST) == 0) (void)sched::futex_wait(&parked, 0, false, 0);
}

void exit_path(uint32_t signal) {
  kprint("test: exit path for signal {}\n", signal);
  kprint("test: done\n");
  arch::x86_64::reset_machine();
}
}  // namespace

void run_program(int, char**, char**) {
  uint32_t first = task::spawn(waiter, 1, 2, 0, -1);
  wait_until_blocked(first);
  uint32_t second = task::spawn(waiter, 2, 2, 0, -1);
  wait_until_blocked(second);
  kprint("test: wake one took {}\n", sched::futex_wake(&word, 1));
  (void)task::join(first);
  kprint("test: waiter 1 woke ({})\n", woke_with[1]);
  kprint("test: second still waiting: {}\n", blocked(second) ? "yes" : "no");
  kprint("test: wake all took {}\n", sched::futex_wake(&word, 2'147'483'647));
  (void)task::join(second);
  kprint("test: waiter 2 woke ({})\n", woke_with[2]);

  uint32_t three[3];
  for (uint32_t i = 0; i < 3; ++i) {
    three[i] = task::spawn(waiter, 3 + i, 2, 0, -1);
    wait_until_blocked(three[i]);
  }
  kprint("test: wake all of three took {}\n", sched::futex_wake(&word, 2'147'483'647));
  for (uint32_t id : three) (void)task::join(id);
  for (uint32_t n = 3; n < 6; ++n) kprint("test: waiter {} woke ({})\n", n, woke_with[n]);
  kprint("test: no waiter left: {}\n", sched::futex_wake(&word, 1) == 0 ? "yes" : "no");

  uint64_t start = clock::uptime_ms();
  int32_t timed = sched::futex_wait(&word, 0, true, 5'000'000);
  uint64_t waited = clock::uptime_ms() - start;
  kprint("test: timed wait {} after {} ms\n", timed, waited >= 5 ? "at least 5" : "less than 5");
  kprint("test: changed word {}\n", sched::futex_wait(&word, 7, false, 0));

  // Two words of one bucket keep separate queues.
  uint32_t a = 0, b = 1;
  while (sched::futex_bucket_of(reinterpret_cast<uint64_t>(&words[b])) !=
         sched::futex_bucket_of(reinterpret_cast<uint64_t>(&words[a])))
    ++b;
  uint32_t wa = task::spawn(bucket_waiter, a, 2, 0, -1), wb = task::spawn(bucket_waiter, b, 2, 0, -1);
  wait_until_blocked(wa);
  wait_until_blocked(wb);
  kprint("test: shared bucket wake took {}\n", sched::futex_wake(&words[a], 2'147'483'647));
  (void)task::join(wa);
  kprint("test: other word's waiter still waiting: {}\n",
         blocked(wb) && woken_on[b].load() == 0 ? "yes" : "no");
  (void)sched::futex_wake(&words[b], 1);
  (void)task::join(wb);

  for (uint32_t s : {2u, 10u, 15u})
    (void)sched::install_signal_handler(s, reinterpret_cast<uint64_t>(handler), 0);
  kprint("test: signal 9 refused: {}\n", sched::install_signal_handler(9, 1, 0) == -22 ? "yes" : "no");
  uint32_t self = sched::current_task_id();
  (void)sched::raise_signal(self, 15);
  (void)sched::raise_signal(self, 2);
  check();
  kprint("test: first check delivered {}\n", order_length.load() == 1 ? order[0] : 99);
  check();
  kprint("test: second check delivered {}\n", order_length.load() == 2 ? order[1] : 99);
  sched::current_task()->blocked_signals.store(uint64_t{1} << 10);
  (void)sched::raise_signal(self, 10);
  check();
  kprint("test: blocked signal held: {}\n", handled[10].load() == 0 ? "yes" : "no");
  sched::current_task()->blocked_signals.store(0);
  check();
  kprint("test: unblocked signal delivered: {}\n", handled[10].load() == 1 ? "yes" : "no");
  for (uint32_t s : {17u, 18u, 19u, 23u, 28u}) (void)sched::raise_signal(self, s);
  for (int i = 0; i < 5; ++i) check();
  kprint("test: default-ignored and stop signals dropped\n");

  // A process signal: one of the parked tasks is made to take it, once.
  uint32_t p1 = task::spawn(parked_waiter, 0, 2, 0, -1), p2 = task::spawn(parked_waiter, 0, 2, 0, -1);
  wait_until_blocked(p1);
  wait_until_blocked(p2);
  sched::current_task()->blocked_signals.store(uint64_t{1} << 15);
  uint32_t before = handled[15].load();
  // The power button, pressed twice: its interrupt raises the signal once.
  for (int press = 0; press < 2; ++press) {
    arch::x86_64::send_ipi(arch::x86_64::lapic_id(), arch::x86_64::kVectorPowerButton);
    for (int i = 0; i < 10; ++i) sched::sleep_us(1000);
  }
  kprint("test: process signal handled {} time(s)\n", handled[15].load() - before);
  __atomic_store_n(&parked, 1, __ATOMIC_SEQ_CST);
  (void)sched::futex_wake(&parked, 2'147'483'647);
  (void)task::join(p1);
  (void)task::join(p2);

  sched::current_task()->blocked_signals.store(0);
  (void)sched::install_signal_handler(15, sched::kSignalDefault, 0);
  sched::set_terminate_hook(exit_path);
  sched::raise_process_signal(15);
  check();
  kprint("test: FAILED: the default action returned\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
