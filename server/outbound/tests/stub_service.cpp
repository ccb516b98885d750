/*
 * Runs a small HTTP/1.1 server for tests as coroutines on one io_context, which a single
 * background thread drives. The constructor binds the port and queues the accept loop before that
 * thread starts. Each accepted socket gets its own coroutine, which reads one request, records it,
 * asks the handler for an answer and writes that answer out piece by piece. Tests read the
 * recorded requests under a mutex and the write counters as atomics, since both change on the
 * server's thread.
 */
#include "server/outbound/tests/stub_service.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace server::outbound::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {
// With this token a failed operation gives its error code as the first tuple element instead of
// throwing, so each caller decides how to end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Serves as "no end" for held connections; stopping the io_context cuts such a wait short.
constexpr auto kForever = std::chrono::hours(1);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Beast answers "<unknown-status>" for codes it has no text for, so 404 gives "Not Found" and 299
// gives "Whatever".
std::string reason_of(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason == "<unknown-status>" ? "Whatever" : std::string(reason);
}
}  // namespace

// Stored names are already in lower case, so only the wanted one is converted. The first of
// several equal headers wins, and nullopt tells an absent header from an empty value.
std::optional<std::string> StubRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

StubAnswer StubAnswer::with_body(unsigned status, std::string body, std::string extra_headers) {
  StubAnswer a;
  // Each line in `extra_headers` must end in CRLF, because the last CRLF of the format is the
  // empty line that closes the head. The length is taken here, before the body is moved away
  // below.
  a.head = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\n{}\r\n", status, reason_of(status),
                       body.size(), extra_headers);
  if (!body.empty()) a.pieces.push_back(std::move(body));
  return a;
}

StubAnswer StubAnswer::chunked(unsigned status, const std::vector<std::string>& pieces,
                               std::string extra_headers) {
  StubAnswer a;
  a.head = fmt::format("HTTP/1.1 {} {}\r\ntransfer-encoding: chunked\r\n{}\r\n", status, reason_of(status),
                       extra_headers);
  for (const auto& p : pieces) {
    // The size line is hexadecimal, so a piece of 26 bytes starts with "1a". An empty piece would
    // be written as size 0, which ends a chunked body early.
    if (!p.empty()) a.pieces.push_back(fmt::format("{:x}\r\n{}\r\n", p.size(), p));
  }
  // The end marker is a piece like the others: two non-empty chunks add three to the count of
  // pieces sent.
  a.pieces.push_back("0\r\n\r\n");
  return a;
}

struct StubService::Impl {
  enum class Mode { Plain, Tls, Mute };

  Impl(Mode m, Handler h) : mode(m), handler(std::move(h)), acceptor(io) {}

  awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // An error from the acceptor ends the loop for good; connections already accepted carry on
      // in their own coroutines.
      if (ec) co_return;
      // The socket moves into the new coroutine, so a slow or held connection does not keep the
      // next one from being accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> wait(std::chrono::milliseconds duration) {
    asio::steady_timer timer(io);
    timer.expires_after(duration);
    co_await timer.async_wait(kTuple);
  }

  awaitable<void> serve(tcp::socket socket) {
    switch (mode) {
      // The socket lives in this coroutine's frame, so it stays open and unread for as long as the
      // wait lasts.
      case Mode::Mute:
        co_await wait(kForever);
        co_return;
      case Mode::Plain:
        co_await converse(socket, std::string());
        co_return;
      case Mode::Tls: {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        // The pointer belongs to the TLS session and is null when the client sent no name;
        // converse receives a copy as a string.
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await converse(stream, sni != nullptr ? sni : "");
        co_return;
      }
    }
  }

  template <typename Stream>
  awaitable<void> converse(Stream& stream, std::string sni) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MiB; past the 64 MiB set here the read fails.
    parser.body_limit(64 * 1024 * 1024);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    // A request that could not be read whole is neither recorded nor shown to the handler.
    if (read_ec) co_return;
    const auto& message = parser.get();
    StubRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(
          lower(std::string_view(field.name_string().data(), field.name_string().size())),
          std::string(field.value()));
    }
    request.body = message.body();
    request.sni = std::move(sni);
    {
      // Recording comes before the handler, so a client that has its answer finds its request in
      // requests(). The lock is released before the handler runs, which may therefore call
      // requests() itself.
      const std::lock_guard lock(owner->mutex_);
      owner->requests_.push_back(request);
    }
    // The handler runs on the server's only thread: while it blocks, no other connection advances.
    StubAnswer answer = handler(request);
    if (answer.before_head.count() > 0) co_await wait(answer.before_head);
    if (answer.hang) {
      co_await wait(kForever);
      co_return;
    }
    if (!co_await put(stream, answer.head)) co_return;
    std::string piece;
    for (size_t i = 0;; ++i) {
      if (answer.source) {
        // The source may append, since it starts with an empty string each time.
        piece.clear();
        if (!answer.source(i, piece)) break;
      } else {
        if (i >= answer.pieces.size()) break;
        piece = answer.pieces[i];
      }
      // The pause falls between pieces only: three pieces with 50 ms take two pauses, 100 ms in
      // all.
      if (i > 0 && answer.between_pieces.count() > 0) co_await wait(answer.between_pieces);
      if (!co_await put(stream, piece)) co_return;
      // Counts a piece once the socket has taken all its bytes, which does not mean the client has
      // read them.
      owner->pieces_sent_.fetch_add(1);
    }
    // Otherwise the coroutine ends here and its socket closes with it.
    if (answer.hold_open) co_await wait(kForever);
  }

  // Writes all of `bytes`, which the caller must keep alive until this returns. Callers stop at
  // the first false, so one connection adds at most one to the failures.
  template <typename Stream>
  awaitable<bool> put(Stream& stream, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    (void)n;
    if (ec) owner->writes_failed_.fetch_add(1);
    co_return !ec;
  }

  Mode mode;
  Handler handler;
  // Outlives the io_context, whose destruction ends the TLS streams.
  std::shared_ptr<asio::ssl::context> tls;
  asio::io_context io;
  // Built from `io`, so it must stay declared after it.
  tcp::acceptor acceptor;
  std::thread thread;
  // Set before the thread starts, since the coroutines record through it.
  StubService* owner = nullptr;
};

StubService::StubService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
  // Port 0 lets the system pick a free one, which local_endpoint() reports after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  tls_ = impl_->mode == Impl::Mode::Tls;
  // The accept must be queued before run() starts, because run() returns at once when it has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping makes run() return, and after the join no coroutine is executing. Only then may the
// Impl go, taking the suspended coroutines and their sockets along. It is reset by hand because
// the mutex and the request list, declared after impl_, would otherwise be destroyed first.
StubService::~StubService() {
  impl_->io.stop();
  impl_->thread.join();
  impl_.reset();
}

std::unique_ptr<StubService> StubService::plain(Handler handler) {
  return std::unique_ptr<StubService>(
      new StubService(std::make_unique<Impl>(Impl::Mode::Plain, std::move(handler))));
}

// The context is filled before the StubService exists, as its constructor starts accepting at
// once. Unreadable PEM text throws here.
std::unique_ptr<StubService> StubService::tls(Handler handler, KeyPair certificate) {
  auto impl = std::make_unique<Impl>(Impl::Mode::Tls, std::move(handler));
  impl->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  impl->tls->use_certificate_chain(asio::buffer(certificate.certificate_pem));
  impl->tls->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  return std::unique_ptr<StubService>(new StubService(std::move(impl)));
}

std::unique_ptr<StubService> StubService::mute() {
  // The handler only fills the parameter: a mute connection never gets as far as calling it.
  return std::unique_ptr<StubService>(new StubService(
      std::make_unique<Impl>(Impl::Mode::Mute, [](const StubRequest&) { return StubAnswer{}; })));
}

std::string StubService::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::string StubService::url_by_name(std::string_view path) const {
  return fmt::format("{}://localhost:{}{}", tls_ ? "https" : "http", port_, path);
}

std::vector<StubRequest> StubService::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace server::outbound::testing
