#pragma once

// Serving one connection as HTTP/2 over cleartext with prior knowledge
// (nghttp2): every stream's request is handed to the service on a task of
// its own, so the requests of one connection run concurrently.
//
// Announced settings: at most 200 concurrent streams, flow-control windows
// of 1 MiB for the connection and for each stream, frames of at most 16,384
// bytes, header lists of at most the limit's size; no pushes, no extended
// CONNECT. Request bodies are acknowledged to the client only as the
// handler reads them, so a stream holds at most its window in memory, and
// answers are buffered up to 400 KiB per stream before their producer
// waits. At most 200 handlers run per connection, a reset stream's handler
// counting until it returns; a request beyond them is refused
// (REFUSED_STREAM), and a stream reset before its handler began never
// starts it. A client that resets more than 100 streams within 10 s gets
// GOAWAY (ENHANCE_YOUR_CALM); a connection that the server resets more than
// 1,024 streams of for errors is ended too. A connection without streams at
// work is closed after the header timeout; a request head over the size
// limit is answered 431. After its GOAWAY a connection shuts its write side
// and reads and drops what the client still sends, for up to 1 s or 4 MiB,
// before it closes, so that the close does not reset the connection under
// the GOAWAY.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/limits.h"
#include "server/http/message.h"
#include "server/lib/connection_places.h"

namespace server::http {

// The client's connection preface, which tells HTTP/2 from HTTP/1.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until either side ends it. `initial` holds bytes
// already read, beginning with the preface. While no stream is at work the
// connection is idle for `ticket` (may be null); when its place is given
// away it sends GOAWAY and ends. Runs on the socket's executor, which must
// be a strand (or single-threaded); the handlers run there too.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<const Service> service, ConnectionLimits limits,
                                         std::shared_ptr<lib::PlaceTicket> ticket = nullptr);

}  // namespace server::http
