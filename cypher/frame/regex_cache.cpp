#include "cypher/frame/regex_cache.h"

#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cypher/frame/memory_budget.h"

namespace cypher::frame {

namespace {

// Bytes per program instruction, with the parsed expression the engine
// keeps beside it: 1,000 patterns of 60,000 characters held 1.38 GB.
constexpr uint64_t kBytesPerInstruction = 24;
constexpr uint64_t kBytesPerEntry = 1024;

}  // namespace

uint64_t RegexCache::estimated_bytes(std::string_view pattern, const re2::RE2& compiled) {
  return kBytesPerEntry + 2 * uint64_t{pattern.size()} +
         kBytesPerInstruction * static_cast<uint64_t>(std::max(compiled.ProgramSize(), 0));
}

QueryExpected<std::shared_ptr<const re2::RE2>> RegexCache::get_or_compile(std::string_view pattern,
                                                                          MemoryBudget* budget) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
  }
  // Compiled outside the lock: a slow pattern holds up no other thread.
  auto compiled = compile(pattern);
  if (!compiled)
    return std::unexpected(QueryError::type(fmt::format("invalid regex: {}", compiled.error()))
                               .with_kind(QueryError::Kind::Argument));
  const uint64_t bytes = estimated_bytes(pattern, **compiled);
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
  if (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes) clear_locked();
  if (budget != nullptr) {
    if (charged_ != nullptr && charged_ != budget) clear_locked();
    if (auto charged = budget->charge(bytes); !charged) return std::unexpected(std::move(charged).error());
    charged_ = budget;
  }
  if (bytes > kMaxBytes) {
    // Used once and let go: the cache never holds more than its bound.
    if (budget != nullptr) budget->release(bytes);
    return std::move(*compiled);
  }
  bytes_ += bytes;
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

uint64_t RegexCache::bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

void RegexCache::clear() {
  std::unique_lock lock(mutex_);
  clear_locked();
}

void RegexCache::clear_locked() {
  entries_.clear();
  if (charged_ != nullptr) charged_->release(bytes_);
  bytes_ = 0;
}

}  // namespace cypher::frame
