#pragma once

// QueryCache: a database's cache of prepared query plans, keyed by the
// normalised query text. Each database entry of the registry holds one,
// shared, behind a read-write lock. Its entries and their use belong to the
// Bolt session; a new database starts with an empty cache.

#include <memory>
#include <shared_mutex>

namespace server {

class QueryCache {
 public:
  QueryCache() = default;
};

// The cache with the lock its readers and writers take.
struct SharedQueryCache {
  std::shared_mutex mutex;
  QueryCache cache;
};

}  // namespace server
