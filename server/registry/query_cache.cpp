/*
 * Keeps plans in a hash map whose entries each hold an iterator to their key in a list, so moving
 * a key to the back needs no search. Map and list change together.
 */
#include "server/registry/query_cache.h"

namespace server::registry {

const CachedPlan* QueryCache::lookup(std::string_view key, uint64_t stamp) const {
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  return &it->second.plan;
}

void QueryCache::insert(std::string key, CachedPlan plan, uint64_t stamp) {
  if (const auto it = entries_.find(key); it != entries_.end()) {
    it->second.plan = std::move(plan);
    it->second.stamp = stamp;
    // Splicing relinks the node without copying it, so the stored position stays valid.
    order_.splice(order_.end(), order_, it->second.position);
    return;
  }
  if (entries_.size() >= QUERY_CACHE_CAPACITY && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // Copied here, before the map takes the key by move.
  const auto position = order_.insert(order_.end(), key);
  entries_.emplace(std::move(key), Entry{std::move(plan), stamp, position});
}

void QueryCache::touch(std::string_view key) {
  const auto it = entries_.find(key);
  if (it != entries_.end()) order_.splice(order_.end(), order_, it->second.position);
}

void QueryCache::clear() {
  entries_.clear();
  order_.clear();
}

}  // namespace server::registry
