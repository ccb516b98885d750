#pragma once

// QueryContext: the state one query shares with every thread that works for
// it: its parameters, its deadline, its compiled regular expressions, its
// statement clock, its update counters and its memory budget. One context per query; nothing of
// it outlives the query or leaks into the next one.
//
// The evaluator finds it through the calling thread's binding. The execution
// driver binds the context on the thread that runs the query before the
// query starts (QueryContextScope), binds the same context on each worker
// thread of a parallel run, and unbinds it when the query ends, so that no
// thread ever sees the parameters of another or an earlier query. The
// parameters and the deadline never change while a query runs; the
// regular-expression cache, the statement clock and the counters are safe to
// share, and so is the memory budget.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/platform/clock.h"

#include "cypher/frame/cancel_token.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/regex_cache.h"
#include "cypher/frame/update_counters.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::frame {

class QueryContext {
 public:
  QueryContext() = default;
  // `deadline`: the instant past which long-running work stops with the
  // timeout error, on the monotonic clock (core::platform::clock::
  // monotonic_nanos); none for a query without a time limit.
  // `budget_bytes`: what the query's materialising operators may hold in
  // all (query_memory_budget() when not given). `cancel`: the token through
  // which its transport may stop it.
  explicit QueryContext(ValueMap params, std::optional<uint64_t> deadline = std::nullopt,
                        std::optional<uint64_t> budget_bytes = std::nullopt,
                        std::shared_ptr<const CancelToken> cancel = nullptr)
      : params_(std::move(params)),
        deadline_(deadline),
        cancel_(std::move(cancel)),
        budget_(budget_bytes.value_or(query_memory_budget())) {}

  // The deadline `timeout` from now, saturated at the clock's range (a huge
  // configured timeout means no practical limit, never an overflow).
  [[nodiscard]] static uint64_t deadline_after(std::chrono::nanoseconds timeout);

  [[nodiscard]] const ValueMap& params() const { return params_; }
  [[nodiscard]] RegexCache& regex_cache() const { return regex_cache_; }
  [[nodiscard]] UpdateCounters& counters() const { return counters_; }
  [[nodiscard]] std::optional<uint64_t> deadline() const { return deadline_; }
  [[nodiscard]] MemoryBudget& memory_budget() const { return budget_; }

  // Whether the deadline has been reached (an instant equal to it counts).
  // Reads the clock; callers check at an interval, not per row.
  [[nodiscard]] bool deadline_passed() const {
    return deadline_ && core::platform::clock::monotonic_nanos() >= *deadline_;
  }
  // Ok before the deadline; afterwards the runtime error "query timed out
  // (exceeded SKELVORN_QUERY_TIMEOUT)" of kind Timeout. A query whose token
  // was cancelled, or every query once the process stops them all, gets the
  // error of that reason instead (cancel_token.h).
  [[nodiscard]] QueryExpected<void> check_deadline() const;

  // The query's current instant: the wall clock read at the first call, and
  // the same reading for every later call on any thread, so that every
  // clock function of one query agrees and the next query (a new context)
  // gets a new instant.
  [[nodiscard]] core::platform::clock::WallTime statement_instant() const;

 private:
  ValueMap params_;
  std::optional<uint64_t> deadline_;
  std::shared_ptr<const CancelToken> cancel_;
  mutable RegexCache regex_cache_;
  mutable std::once_flag instant_read_;
  mutable core::platform::clock::WallTime instant_;  // written once, under instant_read_
  mutable UpdateCounters counters_;
  mutable MemoryBudget budget_{query_memory_budget()};
};

// The error a query gets once its deadline has passed.
[[nodiscard]] QueryError query_timeout_error();

// The context bound to the calling thread, or null between queries.
[[nodiscard]] const QueryContext* current_query_context();

// The same, shared: what a parallel run binds on its workers.
[[nodiscard]] std::shared_ptr<const QueryContext> shared_query_context();

// Binds the calling thread to `context` (null unbinds), replacing any
// earlier binding. The thread shares ownership until it is unbound or exits.
void bind_query_context(std::shared_ptr<const QueryContext> context);

// Binds the calling thread for the life of the scope, then restores the
// binding it found (so a query run from inside another one leaves its
// caller's binding intact).
class QueryContextScope {
 public:
  explicit QueryContextScope(std::shared_ptr<const QueryContext> context);
  ~QueryContextScope();
  QueryContextScope(const QueryContextScope&) = delete;
  QueryContextScope& operator=(const QueryContextScope&) = delete;

 private:
  std::shared_ptr<const QueryContext> previous_;
};

}  // namespace cypher::frame
