/*
 * Keeps the memory limit and the last measured use in relaxed atomics and compares them on
 * request. A check reads the limit, measures through the probe or the platform, and records the
 * figure.
 */
#include "core/memory_accounting.h"

#include <atomic>

#include "core/platform/memory.h"

namespace core {

namespace {

std::atomic<uint64_t> limit{0};
std::atomic<uint64_t> in_use{0};
std::atomic<MemoryProbe> probe{nullptr};

}  // namespace

void set_memory_limit(uint64_t bytes) { limit.store(bytes, std::memory_order_relaxed); }
uint64_t memory_limit() { return limit.load(std::memory_order_relaxed); }
uint64_t memory_in_use() { return in_use.load(std::memory_order_relaxed); }

uint64_t measure_memory_in_use() {
  const MemoryProbe p = probe.load(std::memory_order_relaxed);
  const uint64_t used = p != nullptr ? p() : platform::mem::memory_in_use();
  in_use.store(used, std::memory_order_relaxed);
  return used;
}

StorageResult<void> check_memory_limit() { return check_memory_for(0); }

StorageResult<void> check_memory_for(uint64_t more) {
  const uint64_t max = memory_limit();
  if (max == 0) return {};
  const uint64_t used = measure_memory_in_use();
  // Testing used first keeps max - used from wrapping, and used + more is never formed: with max
  // 100 and used 90, 10 more pass and 11 fail.
  if (used > max || more > max - used) return std::unexpected(StorageError::MemoryLimitExceeded{used, max});
  return {};
}

void set_memory_probe(MemoryProbe p) { probe.store(p, std::memory_order_relaxed); }

}  // namespace core
