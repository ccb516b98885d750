#include "cypher/frame/memory_budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/memory_accounting.h"
#include "core/platform/clock.h"
#include "core/platform/memory.h"
#include "core/storage_error.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/query_room.h"

namespace cypher::frame {

namespace {

std::atomic<uint64_t> configured_budget{0};

// What all live queries' budgets hold together.
std::atomic<uint64_t> all_queries_used{0};

// The process's resident memory just after the last release, lowered to
// what a later reading finds when it is less.
std::atomic<uint64_t> resident_after_release{0};

// Whether the resident memory has grown by kReleaseAfterBytes since the
// last release.
bool resident_grew() {
  const uint64_t now = core::platform::mem::memory_in_use();
  uint64_t base = resident_after_release.load(std::memory_order_relaxed);
  while (now < base && !resident_after_release.compare_exchange_weak(base, now, std::memory_order_relaxed)) {
  }
  return now >= base && now - base >= kReleaseAfterBytes;
}

// Returns the freed memory and takes the level it leaves as the new base.
void release_now() {
  core::platform::mem::release_free_pages();
  resident_after_release.store(core::platform::mem::memory_in_use(), std::memory_order_relaxed);
}

// Releases run on a thread of their own, a moment after they are asked
// for: what the asker's caller frees after it (the rows a transport
// collected, a failed query's partial answer) goes back with the rest, and
// the requests of a burst make one release. A release that ran at once
// missed those, and one asked for soon after another was dropped: a failed
// query that had built 460 MB left the server at 266 MB (kReleaseDelay).
struct Releaser {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;  // guarded by mutex
  bool started = false;    // guarded by mutex
  uint64_t done = 0;       // guarded by mutex
};

// Never destroyed: its thread outlives the program's statics.
Releaser& releaser() {
  static Releaser* const r = new Releaser();
  return *r;
}

void release_loop(Releaser& r) {
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.wake.wait(lock, [&] { return r.requested; });
    lock.unlock();
    std::this_thread::sleep_for(kReleaseDelay);
    lock.lock();
    r.requested = false;
    lock.unlock();
    release_now();
    lock.lock();
    ++r.done;
    r.wake.notify_all();
  }
}

// Takes `bytes` from the process-wide account; false (nothing taken) past
// `limit`, with what was in use then.
bool take_from_all(uint64_t bytes, uint64_t limit, uint64_t& in_use) {
  uint64_t used = all_queries_used.load(std::memory_order_relaxed);
  for (;;) {
    in_use = used;
    if (bytes > limit || used > limit - bytes) return false;
    if (all_queries_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
}

void give_to_all(uint64_t bytes) {
  uint64_t used = all_queries_used.load(std::memory_order_relaxed);
  while (!all_queries_used.compare_exchange_weak(used, used > bytes ? used - bytes : 0,
                                                 std::memory_order_relaxed)) {
  }
}

}  // namespace

MemoryBudget::MemoryBudget(uint64_t limit_bytes)
    : limit_(limit_bytes), started_(core::platform::clock::monotonic_nanos()) {}

MemoryBudget::~MemoryBudget() {
  give_to_all(used_.load(std::memory_order_relaxed));
  const uint64_t ran = core::platform::clock::monotonic_nanos() - started_;
  if (peak() >= kReleaseAfterBytes ||
      (ran >= static_cast<uint64_t>(std::chrono::nanoseconds(kCheckResidentAfter).count()) &&
       resident_grew()))
    release_freed_memory();
}

QueryExpected<void> MemoryBudget::charge(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (bytes > limit_ || used > limit_ - bytes) {
      return std::unexpected(budget_exceeded(used, bytes, limit_));
    }
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) break;
  }
  const uint64_t all_limit = queries_memory();
  uint64_t all_used = 0;
  if (!take_from_all(bytes, all_limit, all_used)) {
    // Only the query's own count took them: the account of all never did.
    used = used_.load(std::memory_order_relaxed);
    while (!used_.compare_exchange_weak(used, used > bytes ? used - bytes : 0, std::memory_order_relaxed)) {
    }
    const uint64_t wanted = all_used > UINT64_MAX - bytes ? UINT64_MAX : all_used + bytes;
    return std::unexpected(
        QueryError::runtime(fmt::format("query memory budget exceeded: all queries use {}, limit is {}",
                                        core::memory_size_text(wanted), core::memory_size_text(all_limit)))
            .with_kind(QueryError::Kind::Memory));
  }
  const uint64_t now = used + bytes;
  if (now > peak_.load(std::memory_order_relaxed)) peak_.store(now, std::memory_order_relaxed);
  return {};
}

void MemoryBudget::release(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  while (!used_.compare_exchange_weak(used, used > bytes ? used - bytes : 0, std::memory_order_relaxed)) {
  }
  give_to_all(std::min(used, bytes));
}

uint64_t queries_memory_used() { return all_queries_used.load(std::memory_order_relaxed); }

void release_freed_memory() {
  Releaser& r = releaser();
  {
    const std::lock_guard lock(r.mutex);
    r.requested = true;
    if (r.started) {
      r.wake.notify_all();
      return;
    }
    try {
      std::thread(release_loop, std::ref(r)).detach();
      r.started = true;
      return;
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
      r.requested = false;
    }
  }
  // No thread to be had: released here, at once.
  release_now();
}

uint64_t freed_memory_releases() {
  Releaser& r = releaser();
  const std::lock_guard lock(r.mutex);
  return r.done;
}

bool wait_for_freed_memory_release(uint64_t after, std::chrono::milliseconds within) {
  Releaser& r = releaser();
  std::unique_lock lock(r.mutex);
  return r.wake.wait_for(lock, within, [&] { return r.done > after && !r.requested; });
}

QueryError allocation_refused_error() {
  return QueryError::runtime("query memory budget exceeded: the system refused an allocation")
      .with_kind(QueryError::Kind::Memory);
}

uint64_t queries_memory() {
  // A tenth stays for what no query charges: the server's own structures,
  // connections, the allocator's slack.
  if (const uint64_t limit = core::memory_limit(); limit != 0) return limit / 10 * 9;
  return core::platform::mem::total_memory() / 10 * 9;
}

uint64_t query_memory_budget() {
  if (const uint64_t set = configured_budget.load(std::memory_order_relaxed); set != 0) return set;
  return queries_memory() / kDefaultBudgetShare;
}

QueryExpected<void> check_query_room(uint64_t bytes) {
  const QueryContext* context = current_query_context();
  if (context == nullptr) return {};
  const MemoryBudget& budget = context->memory_budget();
  const uint64_t used = budget.used();
  if (bytes <= budget.limit() && used <= budget.limit() - bytes) return {};
  return std::unexpected(budget_exceeded(used, bytes, budget.limit()));
}

QueryError budget_exceeded(uint64_t used, uint64_t bytes, uint64_t limit) {
  const uint64_t wanted = used > UINT64_MAX - bytes ? UINT64_MAX : used + bytes;
  return QueryError::runtime(fmt::format("query memory budget exceeded: using {}, limit is {}",
                                         core::memory_size_text(wanted), core::memory_size_text(limit)))
      .with_kind(QueryError::Kind::Memory);
}

void set_query_memory_budget(uint64_t bytes) { configured_budget.store(bytes, std::memory_order_relaxed); }

BudgetCharge::BudgetCharge() : context_(shared_query_context()) {}

BudgetCharge::BudgetCharge(std::shared_ptr<const QueryContext> context) : context_(std::move(context)) {}

BudgetCharge::BudgetCharge(BudgetCharge&& other) noexcept
    : context_(std::move(other.context_)), charged_(std::exchange(other.charged_, 0)) {}

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& other) noexcept {
  if (this != &other) {
    release_all();
    context_ = std::move(other.context_);
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

QueryExpected<void> BudgetCharge::grow(uint64_t bytes) {
  if (!context_ || bytes == 0) return {};
  TRY(context_->memory_budget().charge(bytes));
  charged_ += bytes;
  return {};
}

QueryExpected<void> BudgetCharge::hold(uint64_t total) {
  if (total >= charged_) return grow(total - charged_);
  if (context_) context_->memory_budget().release(charged_ - total);
  charged_ = total;
  return {};
}

void BudgetCharge::release_all() {
  if (context_ && charged_ != 0) context_->memory_budget().release(charged_);
  charged_ = 0;
}

}  // namespace cypher::frame
