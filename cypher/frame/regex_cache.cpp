#include "cypher/frame/regex_cache.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/util/try.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"

namespace cypher::frame {

namespace {

// Bytes per program instruction, with the parsed expression the engine
// keeps beside it: 1,000 patterns of 60,000 characters held 1.38 GB.
constexpr uint64_t kBytesPerInstruction = 24;
constexpr uint64_t kBytesPerEntry = 1024;

// What parsing may hold before the program exists, which the engine's own
// memory bound does not cover: each Unicode class escape (\pL, \p{Greek},
// \PN, also inside brackets) is kept as its ranges, up to 33 KB apiece (a
// 60 KB pattern of \pL took 640 MB and 7.7 s), and any other pattern byte
// at most a few hundred (\w: 370).
constexpr uint64_t kParseBytesPerClass = 40 << 10;
constexpr uint64_t kParseBytesPerByte = 512;

uint64_t parse_bytes_bound(std::string_view pattern) {
  uint64_t classes = 0;
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'p' || pattern[i + 1] == 'P') ++classes;
    ++i;
  }
  return kBytesPerEntry + kParseBytesPerClass * classes + kParseBytesPerByte * uint64_t{pattern.size()};
}

// Patterns shorter than this compile on the query's thread: they take
// milliseconds at most.
constexpr size_t kWatchedCompileBytes = 1024;
// How often a query waiting for a compile reads its deadline.
constexpr std::chrono::milliseconds kCompileWatchInterval{20};

using Compiled = std::expected<std::shared_ptr<const re2::RE2>, std::string>;

// Compiles `pattern` for the bound query on a thread of its own, and waits
// for it while the query's deadline and cancellation allow: one compile
// cannot be interrupted and may take seconds. A compile the query stops
// waiting for runs to its end and is dropped; it keeps the query's context,
// and so the parse bound charged to its budget, until then.
QueryExpected<Compiled> compile_watched(std::string_view pattern, std::shared_ptr<const QueryContext> context,
                                        MemoryBudget* budget, uint64_t charged) {
  struct Job {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
    Compiled result;    // guarded by mutex
  };
  auto job = std::make_shared<Job>();
  auto run = [job, text = std::string(pattern), context, budget, charged] {
    Compiled result = RegexCache::compile(text);
    if (budget != nullptr) budget->release(charged);
    std::lock_guard lock(job->mutex);
    job->result = std::move(result);
    job->done = true;
    job->done_cv.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: compiled here, unwatched
  }
  std::unique_lock lock(job->mutex);
  while (!job->done_cv.wait_for(lock, kCompileWatchInterval, [&] { return job->done; }))
    TRY(context->check_deadline());
  return std::move(job->result);
}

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
  // What parsing may take is charged first, so that a pattern the budget
  // cannot afford is refused before it is parsed.
  const uint64_t parse_bytes = parse_bytes_bound(pattern);
  if (budget != nullptr) TRY(budget->charge(parse_bytes));
  std::shared_ptr<const QueryContext> context = shared_query_context();
  Compiled compiled;
  if (pattern.size() >= kWatchedCompileBytes && context != nullptr &&
      (budget == nullptr || budget == &context->memory_budget())) {
    compiled = TRY(compile_watched(pattern, std::move(context), budget, parse_bytes));
  } else {
    compiled = compile(pattern);
    if (budget != nullptr) budget->release(parse_bytes);
  }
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
