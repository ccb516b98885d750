/*
 * Ties each thread to its query through a thread-local shared pointer, and answers for that
 * query's clock, deadline and cancellation. Scopes swap the pointer and put it back, so nested
 * ones must end in reverse order on the thread that opened them.
 */
#include "cypher/frame/query_context.h"

#include "core/util/checked.h"

namespace cypher::frame {

namespace {

thread_local std::shared_ptr<const QueryContext> bound_context;

}  // namespace

core::platform::clock::WallTime QueryContext::statement_instant() const {
  // Concurrent first callers wait here until the instant is written, so the read below needs no
  // lock.
  std::call_once(instant_read_, [this] { instant_ = core::platform::clock::wall_now(); });
  return instant_;
}

uint64_t QueryContext::deadline_after(std::chrono::nanoseconds timeout) {
  const uint64_t now = core::platform::clock::monotonic_nanos();
  // Already expired, as deadline_passed counts equality; a negative count would also turn huge in
  // the cast below.
  if (timeout.count() <= 0) return now;
  return core::util::saturating_add(now, static_cast<uint64_t>(timeout.count()));
}

QueryError query_timeout_error() {
  return QueryError::runtime("query timed out (exceeded SKELVORN_QUERY_TIMEOUT)")
      .with_kind(QueryError::Kind::Timeout);
}

QueryExpected<void> QueryContext::check_deadline() const {
  // Cancellation is tested before the deadline, so a cancelled query that is also late reports the
  // cancellation.
  if (cancel_ && cancel_->reason() != CancelReason::None)
    return std::unexpected(cancelled_error(cancel_->reason()));
  if (const CancelReason all = process_cancel_reason(); all != CancelReason::None)
    return std::unexpected(cancelled_error(all));
  if (deadline_passed()) return std::unexpected(query_timeout_error());
  return {};
}

const QueryContext* current_query_context() { return bound_context.get(); }

std::shared_ptr<const QueryContext> shared_query_context() { return bound_context; }

void bind_query_context(std::shared_ptr<const QueryContext> context) { bound_context = std::move(context); }

QueryContextScope::QueryContextScope(std::shared_ptr<const QueryContext> context)
    : previous_(std::exchange(bound_context, std::move(context))) {}

QueryContextScope::~QueryContextScope() { bound_context = std::move(previous_); }

}  // namespace cypher::frame
