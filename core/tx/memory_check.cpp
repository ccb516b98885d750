#include "core/tx/memory_check.h"

#include <atomic>

#include "core/memory_accounting.h"

namespace core::tx {

namespace {

constexpr uint64_t kSampleEvery = 256;

std::atomic<bool> g_heap_accounting{false};
std::atomic<uint64_t> g_uses{0};

}  // namespace

void set_heap_accounting(bool on) { g_heap_accounting.store(on, std::memory_order_relaxed); }
bool heap_accounting() { return g_heap_accounting.load(std::memory_order_relaxed); }

// The sample is the process-wide figure that the loader's checks update
// too (core/memory_accounting.h).
uint64_t sampled_memory_in_use() {
  if (g_uses.fetch_add(1, std::memory_order_relaxed) % kSampleEvery == 0) return measure_memory_in_use();
  return memory_in_use();
}

}  // namespace core::tx
