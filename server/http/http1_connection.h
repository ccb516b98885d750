#pragma once

// Serving one connection as HTTP/1.x (Boost.Beast): requests one after the
// other with keep-alive, each handed to the service as a Request whose body
// is read on demand, answers whole or streamed (in chunks when their length
// is not known), protocol upgrades, and the connection's limits: a head
// must arrive complete within the header timeout and within the size
// limit, every piece of a body within the body timeout, every piece of an
// answer be taken within the write timeout.
//
// Refusals of the transport itself, all plain text, after which the
// connection closes: 400 for a request that does not parse ("bad request:
// {reason}"), 431 for a head over the size limit. A client that goes quiet
// or away is closed without an answer. Beast itself never writes.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/limits.h"
#include "server/http/message.h"
#include "server/lib/connection_places.h"

namespace server::http {

// Serves the connection until either side ends it or an upgrade takes it.
// `initial` holds bytes already read from the socket (the protocol sniff).
// Between requests the connection is idle for `ticket` (may be null) until
// the next request's first byte, and ends when its place is given away.
// Runs on the socket's executor, which must be a strand (or single-threaded).
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<const Service> service, ConnectionLimits limits,
                                         std::shared_ptr<lib::PlaceTicket> ticket = nullptr);

}  // namespace server::http
