#pragma once

// Waiting for a request's first byte with the connection idle, so that a
// newcomer at a connection cap may take its place meanwhile
// (lib/connection_places.h).

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/lib/connection_places.h"

namespace server::http {

// Waits until `socket` has bytes to read, the connection idle meanwhile
// (`ticket` may be null); false when `deadline` passed first, the place was
// given away or the socket failed. Runs on the socket's strand.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_request(boost::asio::ip::tcp::socket& socket,
                                                            lib::PlaceTicket* ticket,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace server::http
