#pragma once

// The request and response model every HTTP handler is written against,
// served alike by the HTTP/1.1 connection (http1_connection.h) and the
// HTTP/2 one (http2_connection.h), so a handler is written once.
//
// The handler contract:
// - A handler is a coroutine `awaitable<Response>(Request&)` that runs on
//   the connection's strand, an I/O thread. It never blocks there: query
//   execution, file I/O, bcrypt, waits for a database's writer, anything
//   that may hold a lock for long goes to the blocking pool through
//   runtime::run_blocking (server/runtime/runtime.h), which the handler
//   awaits.
// - The Request (headers, parameters and body) is the transport's and stays
//   valid until the handler's Response has been sent completely, so a body
//   producer may read from it.
// - Reading the body: read_some pieces into a buffer of the handler's own
//   (an upload of any size in bounded memory), or read it whole with
//   read_body / read_json_body (body.h), which apply the route's limit and
//   give the plain-text refusals. Body bytes a handler leaves unread are
//   discarded by the transport; HTTP/1 closes the connection rather than
//   read a large rest.
// - Writing the body: either whole in `body`, or streamed by `stream`, a
//   coroutine the transport starts once the head is sent. It hands pieces to
//   BodyWriter::write and awaits each: a write waits while the transport
//   holds more than its send buffer for this response, and answers false
//   once the client is gone, after which the producer should stop. The
//   producer owns what it captures; it must not block either.
// - Every failure is answered with a complete response. An exception that
//   escapes a handler is a bug: the transport answers 500 and logs it.
// - Upgrades (HTTP/1 only, when `Request::can_upgrade`): a handler sets
//   `upgrade`; the transport then writes nothing at all, stops serving HTTP
//   on the connection and hands the socket and the bytes it read past the
//   request head to the hook, which writes its own handshake answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/headers.h"

namespace server::http {

enum class Protocol : uint8_t { Http1, Http2 };

// The body of a request as it arrives. One reader at a time.
class RequestBody {
 public:
  virtual ~RequestBody() = default;

  // Up to `buffer.size()` bytes of the body (at least one unless the body is
  // complete), 0 once all of it was read. On failure the reason, as a lower
  // case text ("request body timed out", "connection closed", ...), and
  // later reads fail too.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<size_t, std::string>> read_some(
      std::span<char> buffer) = 0;
  // The length the client declared, when it declared one.
  [[nodiscard]] virtual std::optional<uint64_t> declared_length() const = 0;
  // Completes with true once the client is gone (its connection ended, its
  // stream was reset), with false when the transport cannot tell (the body
  // is not read whole, or a next request's bytes came first and wait their
  // turn). For a handler that runs a query after reading the body, to stop
  // the query with its client (server/lib/query_cancel.h); cancelling it
  // loses nothing.
  [[nodiscard]] virtual boost::asio::awaitable<bool> client_gone() { co_return false; }
};

class Request {
 public:
  Request(Protocol protocol, std::string method, std::string target, Headers headers, RequestBody& body)
      : method(std::move(method)),
        target(std::move(target)),
        headers(std::move(headers)),
        protocol_(protocol),
        body_(&body) {}

  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
  Headers headers;
  // The matched route's parameters ({name}, {id}, {username}), set by the
  // router, undecoded.
  std::vector<std::pair<std::string, std::string>> params;
  // The most a handler reads into memory whole; none means no limit. Set by
  // the router from the route.
  std::optional<uint64_t> body_limit;
  // The client's IP address as text, without the port; empty when unknown.
  std::string peer_address;

  [[nodiscard]] Protocol protocol() const { return protocol_; }
  // The target's path: up to the first '?', "/" when that is empty. Not
  // percent-decoded.
  [[nodiscard]] std::string_view path() const;
  // What follows the first '?', when there is one.
  [[nodiscard]] std::optional<std::string_view> query() const;
  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
  [[nodiscard]] RequestBody& body() const { return *body_; }

  // Whether a handler may take the connection over with an upgrade.
  [[nodiscard]] bool can_upgrade() const { return can_upgrade_; }
  void set_can_upgrade(bool can) { can_upgrade_ = can; }

 private:
  Protocol protocol_;
  RequestBody* body_;
  bool can_upgrade_ = false;
};

// Where a streamed response body goes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `bytes` (copied before the call returns), waiting while the
  // transport's send buffer for this response is full. False once the
  // client is gone.
  [[nodiscard]] virtual boost::asio::awaitable<bool> write(std::span<const char> bytes) = 0;
  // Ends the body as failed once the producer returns: the client sees it
  // cut off (HTTP/1: the connection closes without the body's end; HTTP/2:
  // the stream is reset), never as complete. Used when the source of a
  // relayed body fails half-way.
  virtual void abort() = 0;
};

// A streamed body: called once after the head is sent; the body ends when
// it returns.
using BodyProducer = std::function<boost::asio::awaitable<void>(BodyWriter&)>;

// What an upgrade hook takes over.
struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;  // bytes read past the request head
};
using UpgradeHook = std::function<boost::asio::awaitable<void>(UpgradedConnection)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed instead of `body`.
  BodyProducer stream;
  // The length of a streamed body when it is known beforehand (HTTP/1 then
  // sends it as content-length rather than in chunks); the producer must
  // write exactly that many bytes.
  std::optional<uint64_t> stream_length;
  UpgradeHook upgrade;
  // Kept until the answer is sent: what its body is charged, say.
  std::shared_ptr<const void> held;

  // A plain-text answer ("text/plain; charset=utf-8"): the request layer's
  // own refusals.
  [[nodiscard]] static Response text(unsigned status, std::string text);
  // A JSON answer ("application/json") whose body is already JSON text.
  [[nodiscard]] static Response json(unsigned status, std::string json_text);
  // The shared error answer: {"error": message}, "application/json".
  [[nodiscard]] static Response error(unsigned status, std::string_view message);
  // A refusal the client may try again shortly (a transient one, as Bolt
  // calls it): the error answer with 503 and retry-after.
  [[nodiscard]] static Response transient(std::string_view message);
};

// The seconds a transient refusal asks the client to wait.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// What every connection hands each request to: the router.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual boost::asio::awaitable<Response> handle(Request& request) const = 0;
};

}  // namespace server::http
