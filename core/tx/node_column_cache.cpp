#include "core/tx/node_column_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/memory_accounting.h"
#include "core/platform/memory.h"

namespace core::tx {

namespace {

// What every cache keeps, and the budget set for tests (0: none set).
std::atomic<uint64_t> kept_by_all{0};
std::atomic<uint64_t> budget_set{0};

template <typename Column>
std::shared_ptr<const Column> find(
    const std::vector<std::pair<uint32_t, std::shared_ptr<const Column>>>& kept, uint32_t key) {
  for (const auto& [k, column] : kept)
    if (k == key) return column;
  return nullptr;
}

// The bytes a column may take now: what the budget has left, and no more
// than the memory limit has left beside what the process uses.
size_t room_now() {
  const uint64_t budget = NodeColumnCache::budget();
  const uint64_t kept = kept_by_all.load(std::memory_order_relaxed);
  uint64_t room = kept < budget ? budget - kept : 0;
  if (const uint64_t limit = core::memory_limit(); limit != 0 && room != 0) {
    const uint64_t used = core::measure_memory_in_use();
    room = std::min(room, used < limit ? limit - used : 0);
  }
  return static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX));
}

// Counts `bytes` as kept when the budget still has them.
bool take_from_budget(uint64_t bytes) {
  const uint64_t budget = NodeColumnCache::budget();
  uint64_t kept = kept_by_all.load(std::memory_order_relaxed);
  do {
    if (kept > budget || bytes > budget - kept) return false;
  } while (!kept_by_all.compare_exchange_weak(kept, kept + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

NodeColumnCache::~NodeColumnCache() { kept_by_all.fetch_sub(bytes_, std::memory_order_relaxed); }

uint64_t NodeColumnCache::budget() {
  if (const uint64_t set = budget_set.load(std::memory_order_relaxed); set != 0) return set;
  const uint64_t limit = core::memory_limit();
  return (limit != 0 ? limit : platform::mem::total_memory()) / kLimitShare;
}

uint64_t NodeColumnCache::kept_bytes() { return kept_by_all.load(std::memory_order_relaxed); }

void NodeColumnCache::set_budget(uint64_t bytes) { budget_set.store(bytes, std::memory_order_relaxed); }

void NodeColumnCache::drop_all() {
  numbers_.clear();
  texts_.clear();
  hashes_.clear();
  labels_.clear();
  kept_by_all.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
}

template <typename Column>
std::shared_ptr<const Column> NodeColumnCache::get_column(Kept<Column>& kept, uint32_t key, uint64_t stamp,
                                                          BuildOf<Column> build) {
  {
    const std::lock_guard lock(mutex_);
    // A reader older than the kept columns reads the nodes' lists.
    if (stamp < stamp_) return nullptr;
    if (stamp == stamp_)
      if (auto column = find(kept, key)) return column;
  }
  // The columns of older stamps give their room back before this one is
  // measured: they go once it is stored.
  size_t room = room_now();
  {
    const std::lock_guard lock(mutex_);
    if (stamp > stamp_) room += bytes_;
  }
  std::shared_ptr<const Column> built = build(room);
  if (built == nullptr) return nullptr;
  const std::lock_guard lock(mutex_);
  // A newer reader came meanwhile: this one's column serves it alone.
  if (stamp < stamp_) return built;
  if (stamp > stamp_) {
    stamp_ = stamp;
    drop_all();
  }
  if (auto column = find(kept, key)) return column;
  if (!take_from_budget(built->bytes())) return built;
  bytes_ += built->bytes();
  kept.emplace_back(key, built);
  return built;
}

std::shared_ptr<const graph::NodeNumberColumn> NodeColumnCache::get(uint32_t key, uint64_t stamp,
                                                                    Build build) {
  return get_column(numbers_, key, stamp, build);
}

std::shared_ptr<const graph::NodeTextColumn> NodeColumnCache::get_texts(
    uint32_t key, uint64_t stamp, BuildOf<graph::NodeTextColumn> build) {
  return get_column(texts_, key, stamp, build);
}

std::shared_ptr<const graph::NodeTextHashes> NodeColumnCache::get_text_hashes(
    uint32_t key, uint64_t stamp, BuildOf<graph::NodeTextHashes> build) {
  return get_column(hashes_, key, stamp, build);
}

std::shared_ptr<const graph::NodeIdList> NodeColumnCache::get_label_nodes(uint32_t label, uint64_t stamp,
                                                                          BuildOf<graph::NodeIdList> build) {
  return get_column(labels_, label, stamp, build);
}

size_t NodeColumnCache::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace core::tx
