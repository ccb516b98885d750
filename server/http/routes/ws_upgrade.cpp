/*
 * Checks a WebSocket handshake and prepares the takeover of its connection. ws_upgrade itself
 * writes nothing: it returns either the refusal or a 101 Response carrying a callback. Once that
 * callback is given the connection, it writes the switching answer and then runs the query session
 * on the same socket. The accept key computed during the check travels inside the callback.
 */
#include "server/http/routes/ws_upgrade.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/format/escape.h"
#include "server/http/headers.h"
#include "server/http/routes/ws_session.h"
#include "server/http/websocket/web_socket.h"

namespace server::http::routes {

namespace {

namespace asio = boost::asio;

// Fixed by the WebSocket protocol. Clients compute the same hash, so any change here makes them
// reject the handshake.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Returning std::unexpected lets a check leave check_ws_handshake with a single return statement.
std::unexpected<Response> refuse(unsigned status, std::string_view text) {
  return std::unexpected(Response::text(status, std::string(text)));
}

// Writes the 101 answer; false when the client is gone or takes too long.
asio::awaitable<bool> write_switching(asio::ip::tcp::socket& socket, std::string_view accept) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept) + "\r\n\r\n";
  // The socket is moved into a tcp_stream only for its timeout, which a plain socket write lacks.
  // A client that stops reading therefore cannot hold this coroutine forever.
  boost::beast::tcp_stream stream(std::move(socket));
  stream.expires_after(websocket::kSendTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  // Handed back on failure too, so the caller's socket is never left moved-from; the session needs
  // it next. as_tuple above makes this line reachable after an error, which would otherwise be
  // thrown.
  socket = stream.release_socket();
  co_return !ec;
}

// RFC 6455's key: the Base64 of 16 bytes, 22 characters and "==".
bool valid_key(std::string_view key) {
  // The length test comes first so that the substr below covers exactly the 22 characters before
  // the padding; '=' itself is not in the accepted alphabet.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (const char c : key.substr(0, 22))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  return true;
}

}  // namespace

// Hashes the key's text as it was sent, not the 16 bytes it encodes.
std::string websocket_accept_key(std::string_view key) {
  std::string input(key);
  input += kGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 of 20 bytes: 28 characters and the terminating NUL.
  std::array<unsigned char, 29> text{};
  // 20 bytes make 7 groups of up to 3, each written as 4 characters, hence 28. The returned length
  // leaves out the NUL.
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(length));
}

std::expected<std::string, Response> check_ws_handshake(const Request& request) {
  const Headers& headers = request.headers;
  if (request.protocol() == Protocol::Http1) {
    if (request.method != "GET") return refuse(405, "Request method must be `GET`");
    const auto connection = headers.get("connection");
    // A substring test, because the header may list several options: "keep-alive, Upgrade" passes.
    if (!connection || !core::format::is_valid_utf8(*connection) ||
        lower_ascii(*connection).find("upgrade") == std::string::npos)
      return refuse(400, "Connection header did not include 'upgrade'");
    const auto upgrade = headers.get("upgrade");
    if (!upgrade || !iequals_ascii(*upgrade, "websocket"))
      return refuse(400, "`Upgrade` header did not include 'websocket'");
    const auto key = headers.get("sec-websocket-key");
    if (!key) return refuse(400, "`Sec-WebSocket-Key` header missing");
    if (!valid_key(*key)) return refuse(400, "`Sec-WebSocket-Key` header is not a valid key");
  } else if (request.method != "CONNECT") {
    return refuse(405, "Request method must be `CONNECT`");
  }
  // An absent header compares unequal to "13", so it gets this refusal as well.
  if (headers.get("sec-websocket-version") != "13")
    return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.can_upgrade())
    return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  // The empty fallback can apply only to a CONNECT request, whose key is not checked above; on
  // HTTP/1 the key is known to be present.
  return websocket_accept_key(headers.get("sec-websocket-key").value_or(""));
}

asio::awaitable<Response> ws_upgrade(const AppState& state, Request& request) {
  auto accept = check_ws_handshake(request);
  if (!accept) co_return std::move(accept).error();
  Response response;
  response.status = 101;
  // The callback owns copies of the state and the accept key, since it may run after this
  // coroutine and its request are gone.
  response.upgrade = [state, accept = std::move(*accept)](UpgradedConnection taken) -> asio::awaitable<void> {
    if (!co_await write_switching(taken.socket, accept)) co_return;
    co_await ws_session(websocket::WebSocket(std::move(taken.socket), std::move(taken.buffered)), state);
  };
  co_return response;
}

}  // namespace server::http::routes
