/*
 * Races the socket becoming readable against one timer. The timer serves two ends: it expires at
 * the deadline, and the ticket's callback cancels it early. Nothing is read here, so the bytes
 * stay for the caller.
 */
#include "server/http/wait_for_request.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::http {

namespace asio = boost::asio;

asio::awaitable<bool> wait_for_request(asio::ip::tcp::socket& socket, lib::PlaceTicket* ticket,
                                       std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Cancelled when the place is given away, which ends the wait.
  auto wake = std::make_shared<asio::steady_timer>(socket.get_executor());
  wake->expires_at(deadline);
  if (ticket) {
    // The callback may come from elsewhere or after the wait, hence the post to the socket's
    // executor and the weak pointer.
    ticket->idle([executor = socket.get_executor(), weak = std::weak_ptr<asio::steady_timer>(wake)] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
  }
  auto result =
      co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                wake->async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ticket) {
    ticket->busy();
    // Asked before the result, so a lost place gives false even if bytes arrived too.
    if (ticket->evicted()) co_return false;
  }
  if (result.index() != 0) co_return false;
  const auto [ec] = std::get<0>(result);
  co_return !ec;
}

}  // namespace server::http
