#pragma once

// The outbound HTTP client: one call, one new connection (plain TCP or TLS
// over OpenSSL), HTTP/1.1, nothing shared between calls but the TLS context
// with its trust anchors. Calls are coroutines on the caller's executor:
// every wait is asynchronous, so a call never holds an I/O thread, and every
// wait is bounded (Timeouts).
//
// TLS verifies the peer's chain against the context's anchors (tls.h) and
// its certificate against the URL's host, a name or an IP address; SNI
// carries the name. Bodies sent with "content-encoding: gzip" are decoded
// as they are read (the client asks for gzip); other encodings pass as they
// came. A status of 400 or above fails the call, as does anything that
// keeps the head from arriving.
//
// Threads: a Response is used by one coroutine at a time, on the executor
// the call ran on; dropping it closes the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/util/tagged_error.h"

namespace server::outbound {

struct Timeouts {
  // Resolving the host, connecting and the TLS handshake.
  std::chrono::milliseconds connect{10'000};
  // From the start of the call until the head has arrived, and, for a body
  // read whole, until its end.
  std::chrono::milliseconds whole{120'000};
  // A streamed body: the longest wait for its next bytes.
  std::chrono::milliseconds idle{120'000};
};

// What every call needs. Built once and shared; it holds no connection.
struct ClientSettings {
  // The TLS context (make_client_tls_context); https calls fail without one.
  std::shared_ptr<boost::asio::ssl::context> tls;
  Timeouts timeouts;
};

// Why a call gave no usable response. message() is the client's
// description of it, which callers put after their own prefix.
class OutboundError : public core::util::TaggedError<OutboundError> {
 public:
  // No service address is configured; nothing was sent.
  struct NotConfigured {};
  struct InvalidUrl {
    std::string url;
    std::string reason;
  };
  // Resolving or connecting failed.
  struct Connect {
    std::string authority;  // host:port
    std::string reason;
  };
  struct Tls {
    std::string authority;
    std::string reason;
  };
  struct TimedOut {
    std::string during;  // "connecting to host:port", "waiting for the response from url", ...
  };
  // Sending the request or receiving the response failed once connected.
  struct Transfer {
    std::string url;
    std::string reason;
  };
  // The service answered with a status of 400 or above.
  struct Status {
    unsigned status = 0;
    std::string url;
  };
  struct BodyTooLarge {
    uint64_t limit = 0;
  };

  using Payload =
      std::variant<NotConfigured, InvalidUrl, Connect, Tls, TimedOut, Transfer, Status, BodyTooLarge>;

  template <typename Kind>
  requires std::is_constructible_v<Payload, Kind&&> OutboundError(Kind&& kind)
      : payload_(std::forward<Kind>(kind)) {}

  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] std::string message() const;
  // The service's status for a Status failure.
  [[nodiscard]] std::optional<unsigned> status() const;

 private:
  Payload payload_;
};

enum class BodyMode : uint8_t {
  Whole,     // the body is read to its end within the whole-call limit
  Streamed,  // after the head, each read waits at most the idle gap
};

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // "http://" or "https://", a host, an optional port, path and query.
  std::string url;
  // Sent as given after the client's own (host, user-agent,
  // accept-encoding), replacing one of those of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its length; a GET without body sends no length.
  std::string body;
  BodyMode mode = BodyMode::Whole;
};

namespace detail {
class Exchange;
}

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] unsigned status() const;
  // The first value of the header, as sent; valid while the Response lives.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  // The next bytes of the (decoded) body, at most out.size() and at least
  // one, or 0 at its end.
  [[nodiscard]] boost::asio::awaitable<std::expected<size_t, OutboundError>> read_some(std::span<char> out);
  // The rest of the body, or BodyTooLarge as soon as it passes `limit`
  // bytes (at once when the declared length does).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, OutboundError>> read_all(size_t limit);

 private:
  friend boost::asio::awaitable<std::expected<Response, OutboundError>> send(Request, ClientSettings);
  explicit Response(std::unique_ptr<detail::Exchange> exchange);

  std::unique_ptr<detail::Exchange> exchange_;
};

// Makes the call: resolve, connect, TLS for https, send, read the head.
[[nodiscard]] boost::asio::awaitable<std::expected<Response, OutboundError>> send(Request request,
                                                                                  ClientSettings settings);

}  // namespace server::outbound
