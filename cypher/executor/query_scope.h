#pragma once

// The start and end of one query on the thread that runs it.
//
// A query's state (parameters, deadline, statement clock, regex cache,
// update counters) lives in one frame::QueryContext, made fresh for every
// query so nothing carries over from the previous one. QueryScope makes it
// and binds it to the calling thread for the life of the scope; every entry
// point of the driver opens one, so the state is gone again on every path
// out, errors included. Opening one also installs the row interpreter as
// the runner of subqueries (eval/plan_rows.h), and the watch under which a
// statement is read within the bound query's deadline and budget
// (parser::set_read_watch).
//
// The deadline is set by the server on the thread that will run the query
// (set_query_deadline) before it calls an entry point, and cleared after
// (clear_query_deadline). A query takes the thread's deadline when it
// starts; the workers of a parallel run see it through the shared context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "cypher/frame/query_context.h"
#include "cypher/value_map.h"

namespace cypher::executor {

// The queries the calling thread starts from now on stop with the timeout
// error once `timeout` has passed (a timeout of zero or less: at once). A
// timeout beyond the clock's range means no practical limit. Replaces any
// deadline set before.
void set_query_deadline(std::chrono::nanoseconds timeout);
// The queries the calling thread starts from now on have no deadline.
void clear_query_deadline();
// The calling thread's deadline on the monotonic platform clock, if any.
[[nodiscard]] std::optional<uint64_t> query_deadline();

// The queries the calling thread starts from now on can be stopped through
// `token` (null: through none); a transport keeps the token and cancels it
// when its client goes. Replaces any token set before.
void set_query_cancel_token(std::shared_ptr<const frame::CancelToken> token);

class QueryScope {
 public:
  // A new context holding a copy of `params` and the thread's deadline,
  // bound to the calling thread until the scope ends (then the thread's
  // earlier binding, normally none, is back).
  explicit QueryScope(const ValueMap& params);
  // Binds an existing context: a query continuing on this thread (a stream
  // running its next wave).
  explicit QueryScope(std::shared_ptr<const frame::QueryContext> context);
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;

  [[nodiscard]] const std::shared_ptr<const frame::QueryContext>& context() const { return context_; }

 private:
  std::shared_ptr<const frame::QueryContext> context_;
  frame::QueryContextScope binding_;
};

}  // namespace cypher::executor
