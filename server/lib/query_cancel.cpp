#include "server/lib/query_cancel.h"

#include "cypher/executor/query_scope.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::lib {

namespace asio = boost::asio;

CancelScope::CancelScope(CancelTokenPtr token) { cypher::executor::set_query_cancel_token(std::move(token)); }

CancelScope::~CancelScope() { cypher::executor::set_query_cancel_token(nullptr); }

void log_client_gone() { SKV_INFO(log_targets::kServer, "query stopped: its client went away"); }

asio::awaitable<bool> stop_requested() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> cancel_when_gone(asio::awaitable<bool> gone, CancelTokenPtr token) {
  // The watch is cut short once the work it watches is done, after every
  // request: stop_requested() tells it then, where the default would throw
  // (and unwind) at its next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool went = co_await std::move(gone);
  if (co_await stop_requested()) co_return;
  if (went) token->cancel(cypher::frame::CancelReason::ClientGone);
  asio::steady_timer until_done(co_await asio::this_coro::executor);
  until_done.expires_at(std::chrono::steady_clock::time_point::max());
  co_await until_done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace server::lib
