#include "cypher/frame/memory_budget.h"

#include <algorithm>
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

// The monotonic instant of the last release_freed_memory that ran.
std::atomic<uint64_t> last_release{0};
constexpr uint64_t kReleaseIntervalNanos = 100'000'000;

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

MemoryBudget::~MemoryBudget() {
  give_to_all(used_.load(std::memory_order_relaxed));
  if (peak() >= kReleaseAfterBytes) release_freed_memory();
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
  const uint64_t now = core::platform::clock::monotonic_nanos();
  uint64_t last = last_release.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kReleaseIntervalNanos) return;
  if (!last_release.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  core::platform::mem::release_free_pages();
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
