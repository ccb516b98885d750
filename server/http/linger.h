#pragma once

// The close of a connection after an answer while the client may still be
// sending (an HTTP/1 answer that ends the connection, a WebSocket Close).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace server::http {

// Shuts the write side of `stream`, then reads and drops what the client
// still sends until it closes or kLingerTime (limits.h) has passed; the
// caller then closes. Changes the stream's expiry.
boost::asio::awaitable<void> linger(boost::beast::tcp_stream& stream);

}  // namespace server::http
