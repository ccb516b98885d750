/*
 * Sends one HTTP request over a new connection and hands back the response with its body still to
 * be read. send parses the address, connects, does the TLS handshake for https, writes the request
 * and reads the final head; an ExchangeOver holds the stream, and the Response owns it through the
 * Exchange base. Body bytes then flow from read_raw, through the gzip decoder if there is one, to
 * read_some and read_all. Failures come back as OutboundError values, and one deadline, fixed at
 * the start, bounds the steps up to the head.
 */
#include "server/outbound/client.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "core/util/overloaded.h"
#include "server/config/cli.h"
#include "server/outbound/gzip_decoder.h"
#include "server/outbound/tls.h"

namespace server::outbound {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each call below has to look at that code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Response heads of real services stay far below this; a larger one is
// refused rather than buffered.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Interim answers (103 Early Hints and the like) skipped before the final one.
constexpr int kMaxInterimResponses = 8;
// Used both for a gzip body's input buffer and for the pieces read_all collects.
constexpr size_t kRawBufferSize = 16 * 1024;

// The parts of an address in the forms later steps need: host and port for the resolver, host for
// the certificate check, host_header and path for the request, and url for error messages.
struct Target {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string host_header;
  std::string path;  // path and query, never empty
  std::string url;
  // A colon in the host can only come from an IPv6 literal, which needs its brackets back: "::1"
  // and "443" give "[::1]:443".
  [[nodiscard]] std::string authority() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                               : fmt::format("{}:{}", host, port);
  }
};

// Splits the address and refuses what cannot be sent as written, before a connection is opened.
// The tests run in order: scheme, host, credentials, host characters, port.
std::expected<Target, OutboundError> parse_target(const std::string& url) {
  auto invalid = [&](std::string reason) {
    return std::unexpected(OutboundError(OutboundError::InvalidUrl{url, std::move(reason)}));
  };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return invalid(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Target t;
  t.url = url;
  const std::string scheme = u.scheme();
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return invalid(fmt::format("scheme '{}' is neither http nor https", scheme));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return invalid("no host");
  if (u.has_userinfo()) return invalid("credentials in the address are not sent");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      t.host = u.host();
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none:
      return invalid("unsupported host");
  }
  // u.host() has its percent escapes decoded, so "%00" arrives here as a NUL byte, which would cut
  // the name short wherever it is used as a C string.
  if (t.host.find('%') != std::string::npos || t.host.find('\0') != std::string::npos) {
    return invalid("invalid host");
  }
  if (u.has_port()) {
    // port_number() is also 0 for a number that does not fit 16 bits, so port 70000 is refused
    // here together with port 0. A colon with nothing after it is caught by the empty test.
    if (u.port().empty() || u.port_number() == 0) return invalid("invalid port");
    t.port = std::to_string(u.port_number());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  // The Host header leaves out the scheme's own port: https on 443 sends "h", https on 8443 sends
  // "h:8443".
  const bool default_port = t.port == (t.tls ? "443" : "80");
  const std::string host_text = u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = default_port ? host_text : host_text + ":" + t.port;
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// An expired tcp_stream timer reports Beast's code, while the operating system's own connect
// timeout reports Asio's.
bool is_timeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Compares the whole value once outer blanks are gone, so a list such as "gzip, br" does not count
// and its body is passed on undecoded.
bool is_gzip(std::string_view encoding) {
  while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t'))
    encoding.remove_prefix(1);
  while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t')) encoding.remove_suffix(1);
  return beast::iequals(encoding, "gzip") || beast::iequals(encoding, "x-gzip");
}

}  // namespace

// One connection and its response, behind the stream type.
class detail::Exchange {
 public:
  virtual ~Exchange() = default;
  [[nodiscard]] virtual unsigned status() const = 0;
  [[nodiscard]] virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  [[nodiscard]] virtual std::optional<uint64_t> content_length() const = 0;
  // Raw body bytes as they came (still encoded); 0 at the end.
  [[nodiscard]] virtual awaitable<std::expected<size_t, OutboundError>> read_raw(std::span<char> out) = 0;

  // The body's decoder when it is gzip, with its input buffer.
  std::unique_ptr<GzipDecoder> gzip;
  // Must have a size before the first gzip read: read_raw returns 0 for an empty span, which would
  // be taken for the end of the body.
  std::vector<char> raw;
  // Set once read_raw has returned 0, so that later reads go straight to the end-of-body check.
  bool raw_done = false;
  std::string url;
};

namespace {

// Serves plain TCP and TLS streams with the same code. exchange must succeed before the other
// methods are called, since they read from the parser it creates.
template <typename Stream>
class ExchangeOver final : public detail::Exchange {
 public:
  ExchangeOver(Stream stream, Target target, BodyMode mode, Clock::time_point deadline, Timeouts timeouts)
      : stream_(std::move(stream)),
        target_(std::move(target)),
        mode_(mode),
        deadline_(deadline),
        timeouts_(timeouts) {}

  // Sends the request and reads the final head.
  awaitable<std::expected<void, OutboundError>> exchange(const Request& request) {
    http::request<http::string_body> req{request.method, target_.path, 11};
    req.set(http::field::host, target_.host_header);
    req.set(http::field::user_agent, fmt::format("skelvorn/{}", config::kServerVersion));
    req.set(http::field::accept_encoding, "gzip");
    // set replaces an existing field, so a caller's header wins over the defaults above, and of
    // two with the same name the last one stays.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    // Works out Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();

    lowest().expires_at(deadline_);
    auto [write_ec, written] = co_await http::async_write(stream_, req, kTuple);
    (void)written;
    if (write_ec) co_return std::unexpected(failure(write_ec, "sending the request to"));

    for (int interim = 0;; ++interim) {
      // A parser handles a single message, so each interim answer needs a new one. buffer_ is
      // kept, because it may already hold the start of the next head.
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);  // read_all applies the caller's limit
      lowest().expires_at(deadline_);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
      (void)n;
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        co_return std::unexpected(transfer("connection closed before the response head"));
      }
      if (ec) co_return std::unexpected(failure(ec, "waiting for the response from"));
      const unsigned status = parser_->get().result_int();
      // 101 ends the loop as a final answer, because the connection stops speaking HTTP after it.
      // `interim` is 0 at the first head, so at the eighth interim answer 7 + 1 reaches the limit
      // and the request fails.
      if (status >= 100 && status < 200 && status != 101) {
        if (interim + 1 >= kMaxInterimResponses)
          co_return std::unexpected(transfer("too many interim responses"));
        continue;
      }
      co_return std::expected<void, OutboundError>{};
    }
  }

  unsigned status() const override { return parser_->get().result_int(); }

  // The view points into the parser's message and is valid as long as this exchange is.
  std::optional<std::string_view> header(std::string_view name) const override {
    const auto& message = parser_->get();
    const auto it = message.find(name);
    if (it == message.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

  std::optional<uint64_t> content_length() const override {
    if (!parser_->content_length()) return std::nullopt;
    return *parser_->content_length();
  }

  // Lends the caller's span to the parser, which writes body bytes into it and lowers body.size to
  // the room left. It goes round again when a read gave no body bytes, for example just chunk
  // framing, because a return of 0 means the end.
  awaitable<std::expected<size_t, OutboundError>> read_raw(std::span<char> out) override {
    while (true) {
      if (parser_->is_done() || out.empty()) co_return 0;
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      // A streamed body may last past the deadline as long as each read finishes within the idle
      // time. Any other mode keeps the deadline of the whole request.
      if (mode_ == BodyMode::Streamed) {
        lowest().expires_after(timeouts_.idle);
      } else {
        lowest().expires_at(deadline_);
      }
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
      (void)n;
      // The parser reports need_buffer when the span is full, which is a normal result here.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == asio::ssl::error::stream_truncated && parser_->need_eof()) {
        // A body that ends with the connection, closed without TLS's
        // goodbye: the end all the same.
        parser_->put_eof(ec);
      }
      // Has to follow the put_eof step, which replaces `ec`: a body allowed to end with the
      // connection is no longer an error by this point.
      if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        co_return std::unexpected(transfer("connection closed before the end of the body"));
      }
      if (ec) co_return std::unexpected(failure(ec, "reading the body from"));
      // With a span of 16384 bytes and 10000 still free, 6384 bytes were written.
      const size_t got = out.size() - body.size;
      if (got > 0) co_return got;
    }
  }

 private:
  // Timeouts belong to the tcp_stream, which is the stream itself for http and the layer under TLS
  // for https.
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  OutboundError transfer(std::string reason) const {
    return OutboundError::Transfer{target_.url, std::move(reason)};
  }

  OutboundError failure(const boost::system::error_code& ec, std::string_view during) const {
    if (is_timeout(ec)) return OutboundError::TimedOut{fmt::format("{} {}", during, target_.url)};
    return transfer(ec.message());
  }

  Stream stream_;
  Target target_;
  BodyMode mode_;
  Clock::time_point deadline_;
  Timeouts timeouts_;
  // Reading a head can also pull in the first body bytes. They wait here, so the head and body
  // reads must share this buffer.
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// Resolves and connects within `limit`.
awaitable<std::expected<beast::tcp_stream, OutboundError>> connect(const Target& target,
                                                                   Clock::time_point limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  // The resolver has no expiry of its own, so a timer is raced against it.
  asio::steady_timer timer(executor);
  timer.expires_at(limit);
  auto resolving = resolver.async_resolve(target.host, target.port, kTuple);
  auto waiting = timer.async_wait(kTuple);
  // Index 0 is the resolver and 1 the timer; the loser is cancelled. As errors come back as
  // values, a failed lookup also wins the race at once, and its code is tested below.
  auto raced = co_await (std::move(resolving) || std::move(waiting));
  if (raced.index() == 1)
    co_return std::unexpected(OutboundError::TimedOut{"connecting to " + target.authority()});
  auto [resolve_ec, endpoints] = std::get<0>(std::move(raced));
  if (resolve_ec) {
    co_return std::unexpected(OutboundError::Connect{
        target.authority(), fmt::format("cannot resolve the host: {}", resolve_ec.message())});
  }
  beast::tcp_stream stream(executor);
  // The same absolute limit as for the lookup, so time spent resolving is taken from the time left
  // to connect.
  stream.expires_at(limit);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (is_timeout(connect_ec))
    co_return std::unexpected(OutboundError::TimedOut{"connecting to " + target.authority()});
  if (connect_ec) co_return std::unexpected(OutboundError::Connect{target.authority(), connect_ec.message()});
  // The code written here is not looked at again: a socket that refuses the option is still used.
  stream.socket().set_option(asio::ip::tcp::no_delay(true), connect_ec);
  co_return stream;
}

}  // namespace

// There is no catch-all lambda, so a new kind of error needs its own text here before this
// compiles.
std::string OutboundError::message() const {
  return std::visit(
      core::util::Overloaded{
          [](const NotConfigured&) { return std::string("no online service configured (api_base)"); },
          [](const InvalidUrl& e) {
            return fmt::format("invalid service address '{}': {}", e.url, e.reason);
          },
          [](const Connect& e) { return fmt::format("cannot connect to {}: {}", e.authority, e.reason); },
          [](const Tls& e) { return fmt::format("TLS handshake with {} failed: {}", e.authority, e.reason); },
          [](const TimedOut& e) { return fmt::format("timed out {}", e.during); },
          [](const Transfer& e) { return fmt::format("request to {} failed: {}", e.url, e.reason); },
          [](const Status& e) {
            // Beast has a fixed text for codes it does not know, which is left out: 404 reads
            // "HTTP 404 Not Found for" and the url, 599 just "HTTP 599 for" and the url.
            const auto reason = http::obsolete_reason(static_cast<http::status>(e.status));
            if (reason.empty() || reason == "<unknown-status>") {
              return fmt::format("service answered HTTP {} for {}", e.status, e.url);
            }
            return fmt::format("service answered HTTP {} {} for {}", e.status, std::string_view(reason),
                               e.url);
          },
          [](const BodyTooLarge& e) { return fmt::format("response body larger than {} bytes", e.limit); },
      },
      payload_);
}

std::optional<unsigned> OutboundError::status() const {
  if (const auto* s = get_if<Status>()) return s->status;
  return std::nullopt;
}

// The special members are defined here because destroying the unique_ptr needs the complete
// Exchange, which this file defines. A moved-from Response has no exchange, so its other methods
// must not be called.
Response::Response(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return exchange_->status(); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  return exchange_->header(name);
}

awaitable<std::expected<size_t, OutboundError>> Response::read_some(std::span<char> out) {
  detail::Exchange& ex = *exchange_;
  // Without a decoder the bytes go straight into the caller's span, with no copy in between.
  if (!ex.gzip) co_return co_await ex.read_raw(out);
  while (true) {
    if (ex.gzip->needs_input()) {
      // The input has ended, which is a proper end if the decoder stands between gzip members and
      // a cut-off body if it does not.
      if (ex.raw_done) {
        if (!ex.gzip->at_member_end()) {
          co_return std::unexpected(OutboundError::Transfer{ex.url, "the gzip body ended early"});
        }
        co_return 0;
      }
      auto got = co_await ex.read_raw(ex.raw);
      if (!got) co_return std::unexpected(std::move(got).error());
      if (*got == 0) {
        ex.raw_done = true;
        // Goes back to the check above, which decides whether ending here is an error.
        continue;
      }
      ex.gzip->feed(std::span<const char>(ex.raw.data(), *got));
    }
    auto decoded = ex.gzip->decode(out);
    if (!decoded) co_return std::unexpected(OutboundError::Transfer{ex.url, std::move(decoded).error()});
    // Zero decoded bytes is not the end, since the input may have held no more than part of a gzip
    // header. Returning it would tell the caller that the body is finished.
    if (*decoded > 0) co_return *decoded;
  }
}

awaitable<std::expected<std::string, OutboundError>> Response::read_all(size_t limit) {
  // Content-Length counts the bytes as sent, so it can refuse a plain body early but says nothing
  // about the decoded size of a gzip one.
  if (!exchange_->gzip) {
    const auto declared = exchange_->content_length();
    if (declared && *declared > limit) co_return std::unexpected(OutboundError::BodyTooLarge{limit});
  }
  std::string body;
  std::array<char, kRawBufferSize> piece;
  while (true) {
    auto got = co_await read_some(piece);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) co_return body;
    // body.size() never exceeds `limit`, so the subtraction cannot wrap, as a sum might. With a
    // limit of 10 and 8 bytes held, a piece of 3 is refused because 3 > 2.
    if (*got > limit - body.size()) co_return std::unexpected(OutboundError::BodyTooLarge{limit});
    body.append(piece.data(), *got);
  }
}

// Takes its arguments by value so that they live in the coroutine's frame across each suspension.
awaitable<std::expected<Response, OutboundError>> send(Request request, ClientSettings settings) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target).error());
  const Timeouts timeouts = settings.timeouts;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeouts.whole;
  // One limit covers the lookup, the TCP connect and the TLS handshake, and it is never later than
  // the deadline of the whole request.
  const Clock::time_point connect_limit = std::min(deadline, start + timeouts.connect);

  auto tcp = co_await connect(*target, connect_limit);
  if (!tcp) co_return std::unexpected(std::move(tcp).error());

  std::unique_ptr<detail::Exchange> exchange;
  if (target->tls) {
    if (!settings.tls) co_return std::unexpected(OutboundError::Tls{target->authority(), "no TLS context"});
    beast::ssl_stream<beast::tcp_stream> stream(std::move(*tcp), *settings.tls);
    // Has to come before the handshake, because the certificate is checked during it.
    if (!pin_peer_host(stream.native_handle(), target->host)) {
      co_return std::unexpected(OutboundError::Tls{target->authority(), "cannot set the expected host"});
    }
    beast::get_lowest_layer(stream).expires_at(connect_limit);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (is_timeout(ec)) {
      co_return std::unexpected(OutboundError::TimedOut{"in the TLS handshake with " + target->authority()});
    }
    if (ec) {
      co_return std::unexpected(OutboundError::Tls{
          target->authority(), handshake_failure_reason(stream.native_handle(), ec.message())});
    }
    auto over = std::make_unique<ExchangeOver<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(stream), *target, request.mode, deadline, timeouts);
    // Called through the concrete type, as exchange is not part of the base class. The pointer is
    // handed to the base once the head has arrived.
    auto head = co_await over->exchange(request);
    if (!head) co_return std::unexpected(std::move(head).error());
    exchange = std::move(over);
  } else {
    auto over = std::make_unique<ExchangeOver<beast::tcp_stream>>(std::move(*tcp), *target, request.mode,
                                                                  deadline, timeouts);
    auto head = co_await over->exchange(request);
    if (!head) co_return std::unexpected(std::move(head).error());
    exchange = std::move(over);
  }

  exchange->url = target->url;
  const unsigned status = exchange->status();
  // An error status drops the connection with its body unread. A 3xx answer is returned like any
  // other response, and no redirect is followed.
  if (status >= 400) co_return std::unexpected(OutboundError::Status{status, target->url});
  if (const auto encoding = exchange->header("content-encoding"); encoding && is_gzip(*encoding)) {
    exchange->gzip = std::make_unique<GzipDecoder>();
    exchange->raw.resize(kRawBufferSize);
  }
  co_return Response(std::move(exchange));
}

}  // namespace server::outbound
