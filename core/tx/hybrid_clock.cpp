/*
 * Hands out timestamps from one atomic word. tick() passes the clamped wall clock to tick_at(),
 * which works out the successor of the stored stamp and publishes it with a compare-and-swap.
 */
#include "core/tx/hybrid_clock.h"

#include <algorithm>

#include "core/platform/clock.h"

namespace core::tx {

uint64_t now_ms() {
  const int64_t ms = platform::clock::wall_now_millis();
  if (ms <= 0) return 0;
  return std::min(static_cast<uint64_t>(ms), HybridClock::kMaxPhysical);
}

HybridClock::HybridClock() : packed_(std::max<uint64_t>(now_ms(), 1) << 16) {}

HybridTimestamp HybridClock::tick() { return tick_at(now_ms()); }

HybridTimestamp HybridClock::tick_at(uint64_t now) {
  now = std::min(now, kMaxPhysical);
  uint64_t last = packed_.load(std::memory_order_relaxed);
  for (;;) {
    const HybridTimestamp prev = HybridTimestamp::from_packed(last);
    HybridTimestamp next;
    if (now > prev.physical)
      next = {now, 0};
    else if (prev.logical < kMaxLogical)
      next = {prev.physical, prev.logical + 1};
    else if (prev.physical < kMaxPhysical)
      next = {prev.physical + 1, 0};
    else
      next = prev;  // the year 10889: nothing is left to count with
    // A failed exchange loads the current word into `last`, so the next round counts on from the
    // stamp another thread published.
    if (packed_.compare_exchange_weak(last, next.packed(), std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
      return next;
  }
}

}  // namespace core::tx
