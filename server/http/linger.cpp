/*
 * Half-closes the connection, then drains and discards the client's bytes until a read ends with
 * end of stream, an error or the expiry.
 */
#include "server/http/linger.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/limits.h"

namespace server::http {

namespace asio = boost::asio;

asio::awaitable<void> linger(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 65536> sink;
  // One expiry covers the whole drain: it is set before the loop and not renewed per read.
  stream.expires_after(kLingerTime);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace server::http
