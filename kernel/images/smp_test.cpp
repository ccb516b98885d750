// Proves the other processors and the scheduler across them: a producer
// pinned to core 0 and a consumer to core 1 (where there is one) pass items through a
// futex-based queue in order, two unpinned tasks play futex ping-pong, and
// a crowd of tasks sleeps, yields, locks, spawns and joins for a bounded
// time; every wait is timed, and a time-out where a wake was due counts as a
// lost wake-up, and one that reports its time-out before the limit an early
// time-out. The armed watchdog must stay silent.

#include <atomic>

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/futex.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"

namespace kernel::boot {

namespace {
using logging::kprint;
namespace task = sched::task;

constexpr uint64_t kWaitNs = 2'000'000'000;  // no wait should come near it
std::atomic<uint32_t> lost_wakeups{0};
std::atomic<uint32_t> early_timeouts{0};
std::atomic<uint64_t> cores_seen{0};

void note_core() { cores_seen.fetch_or(uint64_t{1} << sched::current_core()->core_index); }

uint32_t exchange(uint32_t* word, uint32_t value) {
  return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

// A wait that should end by a wake long before its time-out: ending by the
// time-out is a lost wake-up, and reporting one before the limit passed is
// an early time-out.
void timed_wait(const uint32_t* word, uint32_t seen) {
  uint64_t start = clock::monotonic_ns();
  if (sched::futex_wait_outcome(word, seen, true, kWaitNs) != sched::FutexOutcome::TimedOut) return;
  if (clock::monotonic_ns() - start >= kWaitNs) {
    lost_wakeups.fetch_add(1);
  } else {
    early_timeouts.fetch_add(1);
  }
}

// A lock word: 0 free, 1 taken, 2 taken with waiters.
struct Mutex {
  uint32_t word = 0;
  void lock() {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&word, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    while (exchange(&word, 2) != 0) (void)sched::futex_wait(&word, 2, false, 0);
  }
  void unlock() {
    if (exchange(&word, 0) == 2) (void)sched::futex_wake(&word, 1);
  }
};

// A condition: waiters sleep on a sequence number that every signal bumps.
struct Condition {
  uint32_t sequence = 0;
  void wait(Mutex& m) {
    uint32_t seen = __atomic_load_n(&sequence, __ATOMIC_SEQ_CST);
    m.unlock();
    timed_wait(&sequence, seen);
    m.lock();
  }
  void signal() {
    __atomic_fetch_add(&sequence, 1, __ATOMIC_SEQ_CST);
    (void)sched::futex_wake(&sequence, 2'147'483'647);
  }
};

constexpr uint32_t kItems = 20000;
constexpr uint32_t kSlots = 16;
struct Queue {
  Mutex mutex;
  Condition not_empty, not_full;
  uint32_t items[kSlots];
  uint32_t head = 0, length = 0;
} queue;
std::atomic<bool> order_broken{false};

void producer(uint64_t) {
  note_core();
  for (uint32_t i = 1; i <= kItems; ++i) {
    queue.mutex.lock();
    while (queue.length == kSlots) queue.not_full.wait(queue.mutex);
    queue.items[(queue.head + queue.length) % kSlots] = i;
    ++queue.length;
    queue.not_empty.signal();
    queue.mutex.unlock();
  }
}

void consumer(uint64_t) {
  note_core();
  for (uint32_t expected = 1; expected <= kItems; ++expected) {
    queue.mutex.lock();
    while (queue.length == 0) queue.not_empty.wait(queue.mutex);
    if (queue.items[queue.head] != expected) order_broken.store(true);
    queue.head = (queue.head + 1) % kSlots;
    --queue.length;
    queue.not_full.signal();
    queue.mutex.unlock();
  }
}

constexpr uint32_t kRounds = 5000;
uint32_t turn = 0;
void player(uint64_t me) {
  note_core();
  for (uint32_t round = 0; round < kRounds; ++round) {
    for (;;) {
      uint32_t now = __atomic_load_n(&turn, __ATOMIC_SEQ_CST);
      if (now == me) break;
      timed_wait(&turn, now);
    }
    __atomic_store_n(&turn, 1 - static_cast<uint32_t>(me), __ATOMIC_SEQ_CST);
    (void)sched::futex_wake(&turn, 1);
  }
}

Mutex crowd_mutex;
uint64_t crowd_counter = 0;  // under crowd_mutex
std::atomic<uint64_t> crowd_operations{0};
uint64_t crowd_until = 0;
void child(uint64_t) { note_core(); }
void crowd_member(uint64_t seed) {
  note_core();
  uint64_t x = seed * 2654435761u + 1;
  while (clock::uptime_ms() < crowd_until) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    switch ((x >> 33) % 4) {
      case 0:
        sched::sleep_us(500 + (x >> 40) % 2500);
        break;
      case 1:
        sched::reschedule();
        break;
      case 2:
        for (int i = 0; i < 50; ++i) {
          crowd_mutex.lock();
          ++crowd_counter;
          crowd_mutex.unlock();
        }
        break;
      default: {
        uint32_t id = task::spawn(child, 0, 2, 16384, -1);
        if (id != 0) (void)task::join(id);
        break;
      }
    }
    crowd_operations.fetch_add(1);
  }
}
}  // namespace

void run_program(int, char**, char**) {
  uint32_t p = task::spawn(producer, 0, 2, 0, 0), c = task::spawn(consumer, 0, 2, 0, 1);
  (void)task::join(p);
  (void)task::join(c);
  kprint("test: producer/consumer moved {} items{}\n", kItems,
         order_broken.load() ? " out of order FAILED" : " in order");

  uint32_t a = task::spawn(player, 0, 2, 0, -1), b = task::spawn(player, 1, 2, 0, -1);
  (void)task::join(a);
  (void)task::join(b);
  kprint("test: ping-pong {} rounds\n", kRounds);

  constexpr uint32_t kCrowd = 24;
  uint32_t crowd[kCrowd];
  crowd_until = clock::uptime_ms() + 1500;
  for (uint32_t i = 0; i < kCrowd; ++i) crowd[i] = task::spawn(crowd_member, i + 1, 2, 32768, -1);
  for (uint32_t id : crowd) (void)task::join(id);
  crowd_mutex.lock();
  uint64_t counted = crowd_counter;
  crowd_mutex.unlock();
  kprint("test: crowd done ({} operations, counter {})\n", crowd_operations.load() > 0 ? "some" : "no",
         counted % 50 == 0 ? "consistent" : "torn FAILED");
  kprint("test: lost wake-ups: {}\n", lost_wakeups.load());
  kprint("test: early time-outs: {}\n", early_timeouts.load());
  // Every core running tasks is up to the scheduler; more than one with
  // more than one online is what stealing must give.
  uint64_t seen = cores_seen.load();
  bool spread = sched::online_core_count == 1 || (seen & (seen - 1)) != 0;
  kprint("test: tasks spread over the cores: {}\n", spread ? "yes" : "no");
  kprint("test: done\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
