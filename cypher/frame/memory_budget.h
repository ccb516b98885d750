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
#include <cstdint>
#include <memory>

#include "cypher/query_error.h"

namespace cypher::frame {

class QueryContext;

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Adds `bytes` to what the query holds. Past the limit nothing is added
  // and the runtime error "query memory budget exceeded: using {}, limit is
  // {}" (kind Memory) comes back. Safe from any thread of the query.
  [[nodiscard]] QueryExpected<void> charge(uint64_t bytes);
  // Gives back what was charged (never below zero).
  void release(uint64_t bytes);

  [[nodiscard]] uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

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
