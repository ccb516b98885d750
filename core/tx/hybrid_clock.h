#pragma once

// HybridClock: the timestamps of one transaction manager. A timestamp is the
// wall clock in milliseconds since the UNIX epoch plus a logical counter that
// orders the stamps handed out within one millisecond, packed into one 64-bit
// word as physical << 16 | logical. Packed stamps are what the transactions
// compare (snapshots, commit stamps, the pruning horizon).
//
// Every tick is strictly greater than the one before, whatever the wall clock
// does: ticks within one millisecond count the logical part up, and the first
// tick of a later millisecond starts it at 0 again. When the wall clock goes
// back, the physical part stays where it was and the logical part counts on;
// when the logical part is full, the physical part moves one millisecond
// ahead of the wall clock instead of overflowing into it.
//
// Threads: any number may tick at once (one compare-and-swap on the packed
// word).

#include <atomic>
#include <compare>
#include <cstdint>

namespace core::tx {

struct HybridTimestamp {
  uint64_t physical = 0;  // milliseconds since the UNIX epoch
  uint32_t logical = 0;   // below 2^16

  [[nodiscard]] constexpr uint64_t packed() const { return physical << 16 | logical; }
  [[nodiscard]] static constexpr HybridTimestamp from_packed(uint64_t packed) {
    return {packed >> 16, static_cast<uint32_t>(packed & 0xFFFF)};
  }

  friend constexpr auto operator<=>(const HybridTimestamp&, const HybridTimestamp&) = default;
};

class HybridClock {
 public:
  // The largest physical part a packed stamp holds (48 bits).
  static constexpr uint64_t kMaxPhysical = (uint64_t{1} << 48) - 1;
  static constexpr uint32_t kMaxLogical = 0xFFFF;

  // Starts at the wall clock with logical part 0 (and at 1 ms when the wall
  // clock reads the epoch or earlier, so that no stamp is 0).
  HybridClock();
  HybridClock(const HybridClock&) = delete;
  HybridClock& operator=(const HybridClock&) = delete;

  // The next stamp after every stamp handed out so far.
  HybridTimestamp tick();
  // The same with the wall clock reading `now_ms`.
  HybridTimestamp tick_at(uint64_t now_ms);
  // The last stamp handed out (the starting value before the first tick).
  [[nodiscard]] HybridTimestamp last() const {
    return HybridTimestamp::from_packed(packed_.load(std::memory_order_acquire));
  }

 private:
  std::atomic<uint64_t> packed_;
};

// The wall clock in milliseconds since the UNIX epoch; 0 before it, and at
// most HybridClock::kMaxPhysical.
[[nodiscard]] uint64_t now_ms();

}  // namespace core::tx
