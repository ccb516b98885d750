#pragma once

#include <cstdint>

#include "kernel/sync/spin_lock.h"

namespace kernel::mm {

// A core's stock of single pages, refilled from the bitmap in batches so the
// page lock is touched once per 64 pages. Its pages count as used.
struct PageCache {
  static constexpr uint32_t kSlots = 128;
  static constexpr uint32_t kRefill = 63;
  uint64_t slots[kSlots];
  uint64_t count = 0;
  sync::SpinLock lock;
};

}  // namespace kernel::mm
