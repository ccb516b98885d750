#pragma once

// CancelToken: how something outside a query stops it: the transport whose
// client went away, the server shutting down. A query reads its token, and
// the process-wide stop, wherever it reads its deadline
// (QueryContext::check_deadline), so it stops within the same bounded
// amount of work as a query past its deadline, with the error of its
// reason.
//
// A transport makes one token per request (or per stream), hands it to the
// thread that runs the query (executor::set_query_cancel_token) and keeps a
// reference; cancelling it from any thread is safe.

#include <atomic>
#include <cstdint>

#include "cypher/query_error.h"

namespace cypher::frame {

enum class CancelReason : uint8_t { None, ClientGone, ShuttingDown };

class CancelToken {
 public:
  // The first reason given stays.
  void cancel(CancelReason reason) {
    CancelReason expected = CancelReason::None;
    reason_.compare_exchange_strong(expected, reason, std::memory_order_relaxed);
  }
  [[nodiscard]] CancelReason reason() const { return reason_.load(std::memory_order_relaxed); }

 private:
  std::atomic<CancelReason> reason_{CancelReason::None};
};

// The error of a query stopped for `reason` (not None): "query cancelled:
// its client went away" or "query cancelled: the server is shutting down",
// of kind Timeout (a transient failure that a client may retry elsewhere).
[[nodiscard]] QueryError cancelled_error(CancelReason reason);

// Stops every query of the process, running or started from now on, with
// the shutdown error: the server's shutdown calls it before it saves.
void cancel_all_queries();
// Lets queries run again (for tests that stop them all).
void allow_all_queries();
// CancelReason::ShuttingDown after cancel_all_queries, else None.
[[nodiscard]] CancelReason process_cancel_reason();

}  // namespace cypher::frame
