#pragma once

// RegexCache: the compiled regular expressions of one query, keyed by the
// exact pattern text, so that a pattern used on many rows compiles once.
// Shared by every thread working for the query (safe to call from any number
// of threads at once), bounded, and dropped with the query.

#include <cstddef>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cypher/value_map.h"

namespace re2 {
class RE2;
}

namespace cypher::frame {

class RegexCache {
 public:
  // Past this many patterns the cache starts afresh, so that a query feeding
  // a distinct pattern per row cannot grow it without bound.
  static constexpr size_t kMaxEntries = 1024;

  // The compiled form of `pattern` under the engine's default settings
  // (unanchored search), or the engine's description of why it does not
  // compile; a failure is not cached. The expression stays valid for as
  // long as the caller holds it, whatever happens to the cache.
  [[nodiscard]] std::expected<std::shared_ptr<const re2::RE2>, std::string> get_or_compile(
      std::string_view pattern);

  // The same compilation without a cache, for callers outside a query.
  [[nodiscard]] static std::expected<std::shared_ptr<const re2::RE2>, std::string> compile(
      std::string_view pattern);

  [[nodiscard]] size_t size() const;
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  NameMap<std::shared_ptr<const re2::RE2>> entries_;  // guarded by mutex_
};

}  // namespace cypher::frame
