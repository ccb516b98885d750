#pragma once

// The memory budget of one query. Operators that hold rows (aggregation
// tables, sort buffers, eager projections, unions, collected lists, path
// searches) charge what they grow by and stop with a Memory-kind error once
// the query's total passes the budget, instead of exhausting the machine.
// The budget is shared by every thread of the query through its context.
//
// Charges are estimates, not exact allocation sizes: charge in steps (say
// once per block of rows or when a table doubles), not per row.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "cypher/query_error.h"

namespace cypher::frame {

class QueryContext;

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit_bytes);
  // Gives back to the queries' account what is still charged; after a query
  // that held much, or one that ran long and left the process's resident
  // memory grown since the last release, asks the allocator to return freed
  // memory to the system.
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Adds `bytes` to what the query holds, and to what all queries of the
  // process hold together (queries_memory_used()). Past the query's limit
  // nothing is added and the runtime error "query memory budget exceeded:
  // using {}, limit is {}" (kind Memory) comes back; past what all queries
  // may hold together (queries_memory()), "query memory budget exceeded:
  // all queries use {}, limit is {}". Safe from any thread of the query.
  [[nodiscard]] QueryExpected<void> charge(uint64_t bytes);
  // Gives back what was charged (never below zero).
  void release(uint64_t bytes);

  [[nodiscard]] uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t limit() const { return limit_; }
  // The most the query held at once.
  [[nodiscard]] uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  // The monotonic instant it was made.
  const uint64_t started_;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> peak_{0};
};

// What the budgets of all live queries hold together.
[[nodiscard]] uint64_t queries_memory_used();

// A query that held this much at once gives freed memory back to the system
// when it ends (release_freed_memory).
inline constexpr uint64_t kReleaseAfterBytes = uint64_t{32} << 20;
// Not everything a query holds is charged, nor charged at its cost: a query
// that ran this long reads the process's resident memory when it ends (a
// few microseconds), and gives freed memory back once that has grown by
// kReleaseAfterBytes since the last release. Shorter queries read nothing.
inline constexpr std::chrono::milliseconds kCheckResidentAfter{20};

// Asks the C allocator to return the memory that is free in its heaps to
// the system (glibc's malloc_trim): after a query that held much, and after
// a large answer was sent. The release runs on a thread of its own a moment
// later, so that what is freed just after the call goes back too; calls
// while one is pending are served by it.
void release_freed_memory();
// How long after it is asked for a release runs.
inline constexpr std::chrono::milliseconds kReleaseDelay{100};
// For tests: the releases run so far, and a wait of at most `within` for
// more than `after` of them with none asked for still to run (whether that
// came).
[[nodiscard]] uint64_t freed_memory_releases();
[[nodiscard]] bool wait_for_freed_memory_release(uint64_t after, std::chrono::milliseconds within);

// The Memory-kind error of a query whose allocation the system refused
// (std::bad_alloc): "query memory budget exceeded: the system refused an
// allocation".
[[nodiscard]] QueryError allocation_refused_error();

// Runs `f` (which answers a QueryExpected), turning an allocation failure
// on its road into that query's memory error instead of ending the process.
template <class F>
auto guard_allocations(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_refused_error());
  } catch (const std::length_error&) {
    return std::unexpected(allocation_refused_error());
  }
}

// The budget each new query gets: the one set by set_query_memory_budget,
// else a share of what all queries share, so one query cannot take the
// process down (queries_memory() / kDefaultBudgetShare, query_room.h).
[[nodiscard]] uint64_t query_memory_budget();
// Sets the budget of the queries started from now on (0: back to the
// derived default). Meant for the server's start-up and for tests.
void set_query_memory_budget(uint64_t bytes);

// What one owner (an operator, a table, a buffer) has charged to its
// query's budget, given back when the owner goes. Built on a thread bound
// to a query it charges that query; built with no query bound (a plan run
// outside the driver) every charge succeeds. It keeps the query's context
// alive, so it may outlive the binding (a stream pulled later).
class BudgetCharge {
 public:
  BudgetCharge();
  explicit BudgetCharge(std::shared_ptr<const QueryContext> context);
  ~BudgetCharge() { release_all(); }
  BudgetCharge(BudgetCharge&& other) noexcept;
  BudgetCharge& operator=(BudgetCharge&& other) noexcept;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // Charges `bytes` more; on failure nothing more is held.
  [[nodiscard]] QueryExpected<void> grow(uint64_t bytes);
  // Charges up to `total` bytes held in all: a table that tracks its own
  // size reports it and only the growth is charged (a smaller total gives
  // the difference back).
  [[nodiscard]] QueryExpected<void> hold(uint64_t total);
  void release_all();
  [[nodiscard]] uint64_t charged() const { return charged_; }

 private:
  std::shared_ptr<const QueryContext> context_;
  uint64_t charged_ = 0;
};

}  // namespace cypher::frame
