#pragma once

// QueryContext: the state one query shares with every thread that evaluates
// expressions for it: its parameters, its compiled regular expressions and
// its statement clock.
//
// The evaluator finds it through the calling thread's binding. The execution
// driver binds the context on the thread that runs the query before the
// query starts, hands the same context to each worker thread of a parallel
// run, and unbinds it when the query ends, so that no thread ever sees the
// parameters of another or an earlier query. The parameters never change
// while a query runs; the regular-expression cache and the statement clock
// are safe to share.

#include <memory>
#include <mutex>

#include "core/platform/clock.h"

#include "cypher/frame/regex_cache.h"
#include "cypher/frame/value_map.h"

namespace cypher::frame {

class QueryContext {
 public:
  QueryContext() = default;
  explicit QueryContext(ValueMap params) : params_(std::move(params)) {}

  [[nodiscard]] const ValueMap& params() const { return params_; }
  [[nodiscard]] RegexCache& regex_cache() const { return regex_cache_; }

  // The query's current instant: the wall clock read at the first call, and
  // the same reading for every later call on any thread, so that every
  // clock function of one query agrees and the next query (a new context)
  // gets a new instant.
  [[nodiscard]] core::platform::clock::WallTime statement_instant() const;

 private:
  ValueMap params_;
  mutable RegexCache regex_cache_;
  mutable std::once_flag instant_read_;
  mutable core::platform::clock::WallTime instant_;  // written once, under instant_read_
};

// The context bound to the calling thread, or null between queries.
[[nodiscard]] const QueryContext* current_query_context();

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
