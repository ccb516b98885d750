// Hammers timed waits on every processor for a bounded time and judges every
// one strictly: a wait that reports a time-out must have lasted its whole
// limit, and a sleep must last its whole length. Pairs of unpinned tasks play
// futex ping-pong with long limits (each wait ends by a wake, at any moment
// of the waiter's way into the wait, from the other core), while other tasks
// take short timed waits on words nobody wakes and short sleeps.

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

constexpr uint64_t kLongNs = 2'000'000'000;
constexpr uint64_t kRunMs = 3000;

std::atomic<uint64_t> until_ms{0};
std::atomic<uint32_t> early_timeouts{0};  // a long wait that timed out before its limit
std::atomic<uint32_t> short_early{0};     // a short wait that timed out before its limit
std::atomic<uint32_t> short_woken{0};     // a short wait on an unwoken word that claims a wake
std::atomic<uint32_t> early_sleeps{0};
std::atomic<uint64_t> long_waits{0};
std::atomic<uint64_t> short_waits{0};
std::atomic<uint64_t> cores_seen{0};
std::atomic<uint64_t> shortest_early_ns{UINT64_MAX};

void note_core() { cores_seen.fetch_or(uint64_t{1} << sched::current_core()->core_index); }
bool running() { return clock::uptime_ms() < until_ms.load(); }

// A timed wait; true when it reported a time-out before limit_ns had passed.
bool ended_early(const uint32_t* word, uint32_t seen, uint64_t limit_ns, sched::FutexOutcome* outcome) {
  uint64_t start = clock::monotonic_ns();
  *outcome = sched::futex_wait_outcome(word, seen, true, limit_ns);
  uint64_t elapsed = clock::monotonic_ns() - start;
  if (*outcome != sched::FutexOutcome::TimedOut || elapsed >= limit_ns) return false;
  uint64_t best = shortest_early_ns.load();
  while (elapsed < best && !shortest_early_ns.compare_exchange_weak(best, elapsed)) {
  }
  return true;
}

struct Pair {
  alignas(64) uint32_t turn = 0;
};
Pair pairs[2];

// Both players of a pair wait their turn with a long limit; the other one
// hands it over and wakes them at once, so wakes land at every point of a
// waiter's way into and out of its wait.
void player(uint64_t arg) {
  Pair& pair = pairs[arg / 2];
  uint32_t me = static_cast<uint32_t>(arg % 2);
  for (;;) {
    // Every turn, not once: on a loaded host one core may start them all,
    // and the others take them over later.
    note_core();
    for (;;) {
      uint32_t now = __atomic_load_n(&pair.turn, __ATOMIC_SEQ_CST);
      if (now == me || now == 2) break;
      sched::FutexOutcome outcome;
      if (ended_early(&pair.turn, now, kLongNs, &outcome)) early_timeouts.fetch_add(1);
      long_waits.fetch_add(1);
    }
    if (__atomic_load_n(&pair.turn, __ATOMIC_SEQ_CST) == 2) return;
    // The last turn of the run stops both players.
    __atomic_store_n(&pair.turn, running() ? 1 - me : 2, __ATOMIC_SEQ_CST);
    (void)sched::futex_wake(&pair.turn, 1);
  }
}

// Short timed waits on a word nobody wakes, and short sleeps, with limits
// that fall anywhere inside a millisecond.
void napper(uint64_t seed) {
  uint32_t quiet = 0;
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  while (running()) {
    note_core();
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    uint64_t limit_ns = 1'000 + (x >> 20) % 3'000'000;
    if ((x >> 60) % 4 == 0) {
      uint64_t start = clock::monotonic_ns();
      sched::sleep_us(limit_ns / 1000);
      if (clock::monotonic_ns() - start < limit_ns / 1000 * 1000) early_sleeps.fetch_add(1);
      continue;
    }
    sched::FutexOutcome outcome;
    if (ended_early(&quiet, 0, limit_ns, &outcome)) short_early.fetch_add(1);
    if (outcome == sched::FutexOutcome::Woken) short_woken.fetch_add(1);
    short_waits.fetch_add(1);
  }
}
}  // namespace

void run_program(int, char**, char**) {
  until_ms.store(clock::uptime_ms() + kRunMs);
  constexpr uint32_t kPlayers = 4, kNappers = 3;
  uint32_t ids[kPlayers + kNappers];
  for (uint32_t i = 0; i < kPlayers; ++i) ids[i] = task::spawn(player, i, 2, 32768, -1);
  for (uint32_t i = 0; i < kNappers; ++i) ids[kPlayers + i] = task::spawn(napper, i + 1, 2, 32768, -1);
  for (uint32_t id : ids) (void)task::join(id);
  kprint("test: {} long waits, {} short waits\n", long_waits.load() > 1000 ? "many" : "few",
         short_waits.load() > 100 ? "many" : "few");
  kprint("test: long waits timed out early: {}\n", early_timeouts.load());
  kprint("test: short waits timed out early: {}\n", short_early.load());
  kprint("test: short waits woken by nobody: {}\n", short_woken.load());
  kprint("test: sleeps ended early: {}\n", early_sleeps.load());
  if (shortest_early_ns.load() != UINT64_MAX)
    kprint("test: shortest early time-out after {} us\n", shortest_early_ns.load() / 1000);
  // Every core running tasks is up to the scheduler; more than one with
  // more than one online is what stealing must give.
  uint64_t seen = cores_seen.load();
  bool spread = sched::online_core_count == 1 || (seen & (seen - 1)) != 0;
  kprint("test: tasks spread over the cores: {}\n", spread ? "yes" : "no");
  kprint("test: done\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
