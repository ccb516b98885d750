#pragma once

// GET /ws: an HTTP/1.1 request turned into a WebSocket connection, which the
// query session (ws_session.h) then owns until it closes.
//
// The handshake is checked here, in this order, the first failure giving a
// plain-text answer; every test reads the first value of its header only:
//   1. (HTTP/1) the method is GET, else 405 "Request method must be `GET`";
//   2. (HTTP/1) Connection is present, UTF-8 and, lower-cased, contains
//      "upgrade" anywhere, else 400 "Connection header did not include
//      'upgrade'";
//   3. (HTTP/1) Upgrade equals "websocket" (ASCII case folded), else 400
//      "`Upgrade` header did not include 'websocket'";
//   4. (HTTP/1) Sec-WebSocket-Key is present, else 400 "`Sec-WebSocket-Key`
//      header missing", and the Base64 of 16 bytes, else 400
//      "`Sec-WebSocket-Key` header is not a valid key";
//   5. (HTTP/2) the method is CONNECT, else 405 "Request method must be
//      `CONNECT`": the route admits only GET, so HTTP/2 never upgrades;
//   6. Sec-WebSocket-Version is "13", else 400 "`Sec-WebSocket-Version`
//      header did not include '13'";
//   7. the connection can be taken over, else 426 "WebSocket request
//      couldn't be upgraded since no upgrade state was present".
// The router's 405 for other methods and the API key come before all of
// these.
//
// On success the transport hands the connection over; the server then
// writes "101 Switching Protocols" with exactly Connection: upgrade,
// Upgrade: websocket and Sec-WebSocket-Accept (no subprotocol is ever
// chosen) and runs the session on the connection's own task. A client gone
// before the 101 is written leaves no trace.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

// Sec-WebSocket-Accept for a key as received: the SHA-1 of the key and the
// protocol's GUID, in padded Base64 (28 characters).
[[nodiscard]] std::string websocket_accept_key(std::string_view key);

// The accept key when the request passes the handshake checks; otherwise
// the refusal of the first check it fails.
[[nodiscard]] std::expected<std::string, Response> check_ws_handshake(const Request& request);

[[nodiscard]] boost::asio::awaitable<Response> ws_upgrade(const AppState& state, Request& request);

}  // namespace server::http::routes
