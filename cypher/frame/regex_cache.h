#pragma once

// RegexCache: the compiled regular expressions of one query, keyed by the
// exact pattern text, so that a pattern used on many rows compiles once.
// Shared by every thread working for the query (safe to call from any number
// of threads at once), bounded, and dropped with the query.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace re2 {
class RE2;
}

namespace cypher::frame {

class MemoryBudget;

class RegexCache {
 public:
  // Past this many patterns, or past this many bytes of compiled patterns
  // (an estimate: the pattern, its program and the engine's own parts), the
  // cache starts afresh, so that a query feeding a distinct pattern per row
  // cannot grow it without bound.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr uint64_t kMaxBytes = uint64_t{32} << 20;

  // The compiled form of `pattern` under the engine's default settings
  // (unanchored search). A pattern that does not compile gives the type
  // error "invalid regex: {}" of kind Argument, and is not cached. With a
  // `budget`, what the cache keeps is charged to it (and given back when
  // the cache starts afresh), and a pattern the budget has no room for
  // gives the budget's Memory-kind error. The expression stays valid for as
  // long as the caller holds it, whatever happens to the cache.
  [[nodiscard]] QueryExpected<std::shared_ptr<const re2::RE2>> get_or_compile(std::string_view pattern,
                                                                              MemoryBudget* budget = nullptr);

  // The same compilation without a cache, for callers outside a query.
  [[nodiscard]] static std::expected<std::shared_ptr<const re2::RE2>, std::string> compile(
      std::string_view pattern);

  // What a compiled pattern is taken to hold.
  [[nodiscard]] static uint64_t estimated_bytes(std::string_view pattern, const re2::RE2& compiled);

  [[nodiscard]] size_t size() const;
  [[nodiscard]] uint64_t bytes() const;
  void clear();

 private:
  void clear_locked();

  mutable std::shared_mutex mutex_;
  NameMap<std::shared_ptr<const re2::RE2>> entries_;  // guarded by mutex_
  uint64_t bytes_ = 0;                                // guarded by mutex_
  MemoryBudget* charged_ = nullptr;                   // what bytes_ is charged to; guarded by mutex_
};

}  // namespace cypher::frame
