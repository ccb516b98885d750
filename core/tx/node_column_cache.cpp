#include "core/tx/node_column_cache.h"

#include <mutex>

namespace core::tx {

namespace {

template <typename Column>
std::shared_ptr<const Column> find(
    const std::vector<std::pair<uint32_t, std::shared_ptr<const Column>>>& kept, uint32_t key) {
  for (const auto& [k, column] : kept)
    if (k == key) return column;
  return nullptr;
}

}  // namespace

template <typename Column>
std::shared_ptr<const Column> NodeColumnCache::get_column(Kept<Column>& kept, uint32_t key, uint64_t stamp,
                                                          BuildOf<Column> build) {
  size_t room = kBudget;
  {
    const std::lock_guard lock(mutex_);
    // A reader older than the kept columns reads the nodes' lists.
    if (stamp < stamp_) return nullptr;
    if (stamp == stamp_) {
      if (auto column = find(kept, key)) return column;
      room = kBudget - bytes_;
    }
  }
  std::shared_ptr<const Column> built = build(room);
  if (built == nullptr) return nullptr;
  const std::lock_guard lock(mutex_);
  // A newer reader came meanwhile: this one's column serves it alone.
  if (stamp < stamp_) return built;
  if (stamp > stamp_) {
    stamp_ = stamp;
    numbers_.clear();
    texts_.clear();
    hashes_.clear();
    labels_.clear();
    bytes_ = 0;
  }
  if (auto column = find(kept, key)) return column;
  if (bytes_ + built->bytes() > kBudget) return built;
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
