#include "core/tx/node_column_cache.h"

#include <mutex>

namespace core::tx {

std::shared_ptr<const graph::NodeNumberColumn> NodeColumnCache::get(uint32_t key, uint64_t stamp,
                                                                    Build build) {
  size_t room = kBudget;
  {
    const std::lock_guard lock(mutex_);
    // A reader older than the kept columns reads the nodes' lists.
    if (stamp < stamp_) return nullptr;
    if (stamp == stamp_) {
      for (const auto& [k, column] : columns_)
        if (k == key) return column;
      room = kBudget - bytes_;
    }
  }
  std::shared_ptr<const graph::NodeNumberColumn> built = build(room);
  if (built == nullptr) return nullptr;
  const std::lock_guard lock(mutex_);
  // A newer reader came meanwhile: this one's column serves it alone.
  if (stamp < stamp_) return built;
  if (stamp > stamp_) {
    stamp_ = stamp;
    columns_.clear();
    bytes_ = 0;
  }
  for (const auto& [k, column] : columns_)
    if (k == key) return column;
  if (bytes_ + built->bytes() > kBudget) return built;
  bytes_ += built->bytes();
  columns_.emplace_back(key, built);
  return built;
}

size_t NodeColumnCache::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace core::tx
