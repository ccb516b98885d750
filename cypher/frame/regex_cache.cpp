#include "cypher/frame/regex_cache.h"

#include <mutex>

#include <re2/re2.h>

namespace cypher::frame {

std::expected<std::shared_ptr<const re2::RE2>, std::string> RegexCache::get_or_compile(
    std::string_view pattern) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
  }
  // Compiled outside the lock: a slow pattern holds up no other thread.
  auto compiled = compile(pattern);
  if (!compiled) return compiled;
  std::unique_lock lock(mutex_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  // Another thread may have compiled the same pattern meanwhile; either
  // result serves.
  return entries_.try_emplace(std::string(pattern), std::move(*compiled)).first->second;
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> RegexCache::compile(std::string_view pattern) {
  // Default settings, except that errors are returned rather than logged
  // (the patterns come from clients).
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) return std::unexpected(compiled->error());
  return compiled;
}

size_t RegexCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void RegexCache::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

}  // namespace cypher::frame
