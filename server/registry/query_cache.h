#pragma once

// QueryCache: a database's cache of prepared query plans, keyed by the
// normalised text of the statements prepared outside explicit
// transactions (server/statement/prepare.h, the only user). Each database entry of
// the registry holds one, shared, behind a read-write lock
// (SharedQueryCache); a new database starts with an empty cache.
//
// An entry serves only while the database's index version
// (GraphStore::index_version) still has the value it was planned under, its
// stamp. At QUERY_CACHE_CAPACITY entries a new key evicts the key inserted
// (or touched) longest ago; a hit moves nothing. Every plan inside is owned
// outright: callers copy plans in and out (LogicalPlan copies are deep), so
// evicting or clearing never affects a plan that was copied out.
//
// Threads: none of its own; lookup needs the read lock, the rest the write
// lock of the SharedQueryCache.

#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/str_hash.h"
#include "cypher/executor/query_result.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/logical_plan.h"
#include "server/registry/normalized_texts.h"

namespace server::registry {

inline constexpr size_t QUERY_CACHE_CAPACITY = 1024;

// One planned query as the cache keeps it.
struct CachedPlan {
  std::vector<std::string> field_names;
  cypher::planner::LogicalPlan plan;
  cypher::parser::ExplainMode mode = cypher::parser::ExplainMode::Normal;
  cypher::executor::QueryType query_type = cypher::executor::QueryType::Read;
};

class QueryCache {
 public:
  QueryCache() = default;
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  // The plan under `key` when its stamp equals `stamp`; null otherwise (a
  // stale entry stays). Valid until the next change of the cache: copy it
  // before releasing the lock.
  [[nodiscard]] const CachedPlan* lookup(std::string_view key, uint64_t stamp) const;
  // Adds or replaces the entry under `key`. A new key at capacity first
  // evicts the oldest; replacing a present key evicts nothing. The key moves
  // to the back of the order either way.
  void insert(std::string key, CachedPlan plan, uint64_t stamp);
  // Moves `key`, when present, to the back of the eviction order.
  void touch(std::string_view key);
  void clear();

  [[nodiscard]] size_t size() const { return entries_.size(); }
  // The keys from the next to be evicted to the last inserted (tests).
  [[nodiscard]] std::vector<std::string> order() const { return {order_.begin(), order_.end()}; }

 private:
  struct Entry {
    CachedPlan plan;
    uint64_t stamp = 0;
    std::list<std::string>::iterator position;
  };

  // Every key of entries_ exactly once, oldest first.
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry, core::SeededStrHash, std::equal_to<>> entries_;
};

// The cache with the lock its readers and writers take, and the texts
// already normalised for it (their own lock).
struct SharedQueryCache {
  std::shared_mutex mutex;
  QueryCache cache;
  NormalizedTexts texts;
};

}  // namespace server::registry
