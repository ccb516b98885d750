#include "core/tx/memory_check.h"

#include <atomic>

#include "core/platform/memory.h"

namespace core::tx {

namespace {

constexpr uint64_t kSampleEvery = 256;

std::atomic<bool> g_heap_accounting{false};
std::atomic<uint64_t> g_uses{0};
std::atomic<uint64_t> g_memory_in_use{0};

}  // namespace

void set_heap_accounting(bool on) { g_heap_accounting.store(on, std::memory_order_relaxed); }
bool heap_accounting() { return g_heap_accounting.load(std::memory_order_relaxed); }

uint64_t sampled_memory_in_use() {
  if (g_uses.fetch_add(1, std::memory_order_relaxed) % kSampleEvery == 0) {
    const uint64_t now = platform::mem::memory_in_use();
    g_memory_in_use.store(now, std::memory_order_relaxed);
    return now;
  }
  return g_memory_in_use.load(std::memory_order_relaxed);
}

}  // namespace core::tx
