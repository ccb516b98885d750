/*
 * Words the error of a cancelled query and holds the process-wide stop flag, which is separate
 * from the per-request tokens.
 */
#include "cypher/frame/cancel_token.h"

namespace cypher::frame {

namespace {

std::atomic<CancelReason> process_reason{CancelReason::None};

}  // namespace

QueryError cancelled_error(CancelReason reason) {
  // Any reason but ClientGone, None included, gets the shutdown text, so callers check for None
  // first.
  const char* why =
      reason == CancelReason::ClientGone ? "its client went away" : "the server is shutting down";
  return QueryError::runtime(std::string("query cancelled: ") + why).with_kind(QueryError::Kind::Timeout);
}

void cancel_all_queries() { process_reason.store(CancelReason::ShuttingDown, std::memory_order_relaxed); }

void allow_all_queries() { process_reason.store(CancelReason::None, std::memory_order_relaxed); }

CancelReason process_cancel_reason() { return process_reason.load(std::memory_order_relaxed); }

}  // namespace cypher::frame
