#include "server/http/http1_connection.h"

#include <fmt/format.h>

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http/linger.h"
#include "server/http/transport.h"
#include "server/http/wait_for_request.h"

namespace server::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using asio::as_tuple;
using asio::use_awaitable;

constexpr size_t kReadBuffer = 64 * 1024;
// A body rest up to this size is read and dropped to keep the connection;
// a larger one closes it.
constexpr size_t kHttp1DrainLimit = 64 * 1024;
// While a handler works, the connection is read on so that its end is seen
// (Http1Body::client_gone): in pieces of this size, while the buffer holds
// less than kWatchBytes.
constexpr size_t kWatchPiece = 4096;
constexpr size_t kWatchBytes = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

std::string body_failure(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "request body timed out";
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof)
    return "connection closed before the body was complete";
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category())
    return fmt::format("malformed body: {}", ec.message());
  return ec.message();
}

// Whether a body read's deadline passed; shared with the timer's handler,
// which may run after the read is over.
struct Watch {
  bool active = true;
  bool fired = false;
};

class Http1Body final : public RequestBody {
 public:
  Http1Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
            const ConnectionLimits& limits, bool expect_continue)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        limits_(limits),
        expect_continue_(expect_continue) {
    if (parser_.content_length()) declared_ = *parser_.content_length();
  }

  asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<char> buffer) override {
    if (failure_) co_return std::unexpected(*failure_);
    if (parser_.is_done() || buffer.empty()) co_return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                as_tuple(use_awaitable));
      if (ec) co_return fail(ec);
    }
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    // A watch of our own rather than the stream's timeout, which would close
    // the socket: a client whose body stops coming still reads the refusal.
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(stream_.get_executor());
    timer.expires_after(limits_.body_timeout);
    timer.async_wait([watch, stream = &stream_](const beast::error_code& ec) {
      if (ec || !watch->active) return;
      watch->fired = true;
      beast::error_code ignored;
      stream->socket().cancel(ignored);
    });
    stream_.expires_never();
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, as_tuple(use_awaitable));
    watch->active = false;
    timer.cancel();
    if (watch->fired) co_return fail(beast::error::timeout);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return fail(ec);
    co_return buffer.size() - body.size;
  }

  std::optional<uint64_t> declared_length() const override { return declared_; }

  // Reads on past the body into the connection's buffer, where bytes of a
  // pipelined next request stay for their turn, until the connection ends.
  asio::awaitable<bool> client_gone() override {
    if (!parser_.is_done() || failure_) co_return false;
    while (buffer_.size() < kWatchBytes) {
      auto [ec, n] =
          co_await stream_.socket().async_read_some(buffer_.prepare(kWatchPiece), as_tuple(use_awaitable));
      buffer_.commit(n);
      if (ec) co_return ec != asio::error::operation_aborted;
    }
    co_return false;
  }

  // Whether the head promised a body on "100 Continue" that was never asked
  // for: the client may never send it.
  [[nodiscard]] bool continue_withheld() const { return expect_continue_ && !continue_sent_; }
  [[nodiscard]] bool failed() const { return failure_.has_value(); }

 private:
  std::unexpected<std::string> fail(const beast::error_code& ec) {
    failure_ = body_failure(ec);
    return std::unexpected(*failure_);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ConnectionLimits& limits_;
  bool expect_continue_;
  bool continue_sent_ = false;
  std::optional<uint64_t> declared_;
  std::optional<std::string> failure_;
};

class Http1Writer final : public BodyWriter {
 public:
  Http1Writer(beast::tcp_stream& stream, bhttp::response<bhttp::buffer_body>& head,
              bhttp::response_serializer<bhttp::buffer_body>& serializer, const ConnectionLimits& limits)
      : stream_(stream), head_(head), serializer_(serializer), limits_(limits) {}

  asio::awaitable<bool> write(std::span<const char> bytes) override {
    if (failed_) co_return false;
    if (bytes.empty()) co_return true;
    co_return co_await put(bytes.data(), bytes.size(), true);
  }

  asio::awaitable<bool> finish() {
    if (failed_) co_return false;
    co_return co_await put(nullptr, 0, false);
  }

  [[nodiscard]] bool failed() const { return failed_; }

  void abort() override { aborted_ = true; }
  [[nodiscard]] bool aborted() const { return aborted_; }

 private:
  asio::awaitable<bool> put(const char* data, size_t size, bool more) {
    auto& body = head_.body();
    body.data = const_cast<char*>(data);  // the serializer only reads it
    body.size = size;
    body.more = more;
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, serializer_, as_tuple(use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) failed_ = true;
    co_return !failed_;
  }

  beast::tcp_stream& stream_;
  bhttp::response<bhttp::buffer_body>& head_;
  bhttp::response_serializer<bhttp::buffer_body>& serializer_;
  const ConnectionLimits& limits_;
  bool failed_ = false;
  bool aborted_ = false;
};

template <typename Body>
void fill_head(bhttp::response<Body>& head, const Response& response, bool keep_alive) {
  head.result(response.status);
  for (const auto& [name, value] : response.headers.fields()) head.insert(name, value);
  head.set(bhttp::field::date, http_date_now());
  head.keep_alive(keep_alive);
}

// Writes a refusal of the transport and reports that the connection ends.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, unsigned status, std::string text,
                                    const ConnectionLimits& limits) {
  bhttp::response<bhttp::string_body> head;
  fill_head(head, Response::text(status, ""), false);
  head.body() = std::move(text);
  head.prepare_payload();
  stream.expires_after(limits.write_timeout);
  co_await bhttp::async_write(stream, head, as_tuple(use_awaitable));
}

// Writes the answer; false when the connection cannot go on.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& response, bool head_only,
                                     bool keep_alive, const ConnectionLimits& limits) {
  if (!response.stream) {
    if (head_only) {
      bhttp::response<bhttp::empty_body> head;
      fill_head(head, response, keep_alive);
      head.content_length(response.body.size());
      bhttp::response_serializer<bhttp::empty_body> serializer(head);
      stream.expires_after(limits.write_timeout);
      auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, as_tuple(use_awaitable));
      co_return !ec;
    }
    bhttp::response<bhttp::string_body> head;
    fill_head(head, response, keep_alive);
    head.body() = std::move(response.body);
    head.prepare_payload();
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, head, as_tuple(use_awaitable));
    co_return !ec;
  }

  bhttp::response<bhttp::buffer_body> head;
  fill_head(head, response, keep_alive);
  if (response.stream_length)
    head.content_length(*response.stream_length);
  else if (!head_only)
    head.chunked(true);
  head.body().data = nullptr;
  head.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer(head);
  stream.expires_after(limits.write_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, as_tuple(use_awaitable));
  if (ec) co_return false;
  if (head_only) co_return true;
  Http1Writer writer(stream, head, serializer, limits);
  co_await response.stream(writer);
  // Without the body's end the client cannot take the body for complete.
  if (writer.aborted()) co_return false;
  if (!co_await writer.finish()) co_return false;
  // A producer that wrote less than the length it announced leaves the
  // message unfinished: the connection cannot carry another.
  co_return serializer.is_done();
}

Headers request_headers(const bhttp::request<bhttp::buffer_body>& message) {
  Headers headers;
  for (const auto& field : message) headers.add(field.name_string(), field.value());
  return headers;
}

bool wants_continue(const bhttp::request<bhttp::buffer_body>& message) {
  const auto it = message.find(bhttp::field::expect);
  return it != message.end() && iequals_ascii(it->value(), "100-continue");
}

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Service> service, ConnectionLimits limits,
                                  std::shared_ptr<lib::PlaceTicket> ticket) {
  std::string peer_address;
  {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec) peer_address = peer.address().to_string();
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Beast reads as much as the buffer has room for: a body arrives in
  // pieces of this size rather than of a few hundred bytes.
  buffer.reserve(kReadBuffer);
  {
    auto space = buffer.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer.commit(initial.size());
  }
  for (;;) {
    Parser parser;
    parser.header_limit(limits.max_header_bytes);
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    const auto until = std::chrono::steady_clock::now() + limits.header_timeout;
    // Idle until the next request's first byte: a newcomer may take the
    // place meanwhile, which ends the connection.
    if (buffer.size() == 0 && !co_await wait_for_request(stream.socket(), ticket.get(), until)) co_return;
    stream.expires_at(until);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      co_return;
    if (ec == bhttp::error::header_limit) {
      co_await write_refusal(stream, 431, "request header fields too large", limits);
      co_await linger(stream);
      co_return;
    }
    if (ec) {
      // Anything that is not a well-formed HTTP/1 request head.
      if (ec != bhttp::error::partial_message)
        co_await write_refusal(stream, 400, fmt::format("bad request: {}", ec.message()), limits);
      co_return;
    }

    // The body is taken in as much as each read brought, not a piece per
    // read.
    parser.eager(true);
    auto& message = parser.get();
    const bool head_only = message.method() == bhttp::verb::head;
    Http1Body body(stream, buffer, parser, limits, wants_continue(message));
    Request request(Protocol::Http1, std::string(message.method_string()), std::string(message.target()),
                    request_headers(message), body);
    request.set_can_upgrade(message.version() == 11 && message.count(bhttp::field::upgrade) > 0);
    request.peer_address = peer_address;
    Response response = co_await call_service(*service, request);

    if (response.upgrade && request.can_upgrade()) {
      stream.expires_never();
      std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      UpgradedConnection taken{stream.release_socket(), std::move(rest)};
      co_await response.upgrade(std::move(taken));
      co_return;
    }
    if (response.upgrade) response = Response::text(400, "this request cannot be upgraded");

    // The rest of the body is dropped when it is small and the client sends
    // it; otherwise the connection ends after the answer.
    bool keep_alive = message.keep_alive();
    if (!parser.is_done()) {
      const auto declared = body.declared_length();
      if (body.failed() || body.continue_withheld() || (declared && *declared > kHttp1DrainLimit)) {
        keep_alive = false;
      } else {
        std::array<char, 8192> sink;
        size_t dropped = 0;
        while (!parser.is_done() && dropped <= kHttp1DrainLimit) {
          auto got = co_await body.read_some(sink);
          if (!got || *got == 0) break;
          dropped += *got;
        }
        if (!parser.is_done()) keep_alive = false;
      }
    }

    const bool written = co_await write_response(stream, response, head_only, keep_alive, limits);
    if (!written) co_return;
    if (!keep_alive) {
      co_await linger(stream);
      co_return;
    }
  }
}

}  // namespace server::http
