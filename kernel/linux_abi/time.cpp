// Clocks and sleeps. The monotonic clocks read the kernel's monotonic
// clock, the real-time ones the wall clock; the per-process and per-thread
// CPU-time clocks read the monotonic clock too (time on the processor is not
// counted). A sleep never ends before its time; a signal ends it early with
// -4 and what was left.

#include "kernel/clock/clock.h"
#include "kernel/fd/records.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"
#include "kernel/sched/task.h"

namespace kernel::linux_abi {

namespace {
constexpr int64_t kRealtime = 0, kMonotonic = 1, kProcessCputime = 2, kThreadCputime = 3, kMonotonicRaw = 4,
                  kRealtimeCoarse = 5, kMonotonicCoarse = 6, kBoottime = 7, kTai = 11;
constexpr uint64_t kTimerAbstime = 1;

// The clock's reading in ns, or false for a clock not offered.
bool read_clock(int64_t clock_id, uint64_t* ns) {
  switch (clock_id) {
    case kRealtime:
    case kRealtimeCoarse:
    case kTai:
      *ns = clock::wall_ns();
      return true;
    case kMonotonic:
    case kProcessCputime:
    case kThreadCputime:
    case kMonotonicRaw:
    case kMonotonicCoarse:
    case kBoottime:
      *ns = clock::monotonic_ns();
      return true;
    default:
      return false;
  }
}

// Sleeps until the monotonic deadline; -4 with the time left in *rest when
// a signal ended it first.
int64_t sleep_until(uint64_t deadline, Timespec* rest) {
  sched::sleep_until(deadline);
  uint64_t now = clock::monotonic_ns();
  if (now >= deadline) return 0;
  sched::check_signals();
  if (rest != nullptr) *rest = from_ns(deadline - now);
  return -fd::kEINTR;
}

uint64_t after(uint64_t now, uint64_t ns) { return ns > UINT64_MAX - now ? UINT64_MAX : now + ns; }
}  // namespace

int64_t sys_clock_gettime(const Args& a) {
  uint64_t ns;
  if (!read_clock(static_cast<int64_t>(a.a[0]), &ns)) return -fd::kEINVAL;
  *reinterpret_cast<Timespec*>(a.a[1]) = from_ns(ns);
  return 0;
}

int64_t sys_clock_getres(const Args& a) {
  uint64_t ns;
  if (!read_clock(static_cast<int64_t>(a.a[0]), &ns)) return -fd::kEINVAL;
  if (auto* out = reinterpret_cast<Timespec*>(a.a[1]); out != nullptr) *out = Timespec{0, 1};
  return 0;
}

int64_t sys_gettimeofday(const Args& a) {
  if (auto* out = reinterpret_cast<int64_t*>(a.a[0]); out != nullptr) {
    uint64_t ns = clock::wall_ns();
    out[0] = static_cast<int64_t>(ns / 1'000'000'000);
    out[1] = static_cast<int64_t>(ns % 1'000'000'000 / 1000);
  }
  return 0;
}

int64_t sys_time(const Args& a) {
  auto seconds = static_cast<int64_t>(clock::wall_ns() / 1'000'000'000);
  if (auto* out = reinterpret_cast<int64_t*>(a.a[0]); out != nullptr) *out = seconds;
  return seconds;
}

int64_t sys_nanosleep(const Args& a) {
  uint64_t ns;
  if (!to_ns(*reinterpret_cast<const Timespec*>(a.a[0]), &ns)) return -fd::kEINVAL;
  return sleep_until(after(clock::monotonic_ns(), ns), reinterpret_cast<Timespec*>(a.a[1]));
}

int64_t sys_clock_nanosleep(const Args& a) {
  auto clock_id = static_cast<int64_t>(a.a[0]);
  uint64_t flags = a.a[1];
  uint64_t ns, reading;
  if (!read_clock(clock_id, &reading) || clock_id == kThreadCputime) return -fd::kEINVAL;
  if (!to_ns(*reinterpret_cast<const Timespec*>(a.a[2]), &ns)) return -fd::kEINVAL;
  uint64_t now = clock::monotonic_ns();
  if ((flags & kTimerAbstime) == 0) return sleep_until(after(now, ns), reinterpret_cast<Timespec*>(a.a[3]));
  // An absolute time on the asked clock becomes a monotonic deadline; the
  // rest is not reported for absolute sleeps.
  uint64_t wait = ns > reading ? ns - reading : 0;
  return sleep_until(after(now, wait), nullptr);
}

}  // namespace kernel::linux_abi
