/*
 * Accepts TCP connections, filters them by address, reserves a place for each and serves it in a
 * detached coroutine on its own strand. serve_http builds the router from the start-up values and
 * runs the accept loop in serve_connections. The loop passes an admitted socket with its ticket to
 * serve_http_connection, which catches what serve_one throws; serve_one picks HTTP/2 or HTTP/1
 * from the first bytes. The connections share one router, held as const.
 */
#include "server/http/listener/serve_http.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/clock.h"
#include "server/http/http1_connection.h"
#include "server/http/http2_connection.h"
#include "server/http/routes/build_router.h"
#include "server/http/wait_for_request.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/runtime/runtime.h"

namespace server::http::listener {

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// Without this pause, an accept that fails for lack of descriptors would be retried at once and
// fail again, since the client stays in the backlog.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How often a client held back by the total limit asks for a place again.
constexpr std::chrono::milliseconds kSlotPoll{10};

config::IpAddress ip_of(const asio::ip::address& address) {
  if (address.is_v4()) return config::IpAddress::v4(address.to_v4().to_bytes());
  return config::IpAddress::v6(address.to_v6().to_bytes());
}

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

}  // namespace

namespace {

asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                                ConnectionLimits limits, std::shared_ptr<lib::PlaceTicket> ticket) {
  using namespace asio::experimental::awaitable_operators;
  // One instant bounds both the idle wait and the preface read, so a client that sends byte by
  // byte gains no time.
  const auto until = std::chrono::steady_clock::now() + limits.header_timeout;
  // Idle until the first byte: a newcomer may take the place meanwhile.
  if (!co_await wait_for_request(socket, ticket.get(), until)) co_return;
  // Enough bytes to tell the preface from an HTTP/1 request, or the first
  // byte that differs from it.
  std::string initial;
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_at(until);
  std::array<char, kH2Preface.size()> buffer;
  // Reads on while the bytes so far are a proper beginning of the preface; an empty text is one,
  // so at least one read happens. "GET" differs at its first byte and ends the loop, while a lone
  // "P" could still become either protocol.
  while (initial.size() < kH2Preface.size() && kH2Preface.starts_with(initial)) {
    // Asking only for what the preface still lacks leaves the bytes after it in the socket for the
    // protocol code.
    const size_t want = kH2Preface.size() - initial.size();
    // The || completes with the first operation to finish and cancels the other. as_tuple turns
    // errors into values, so a failed read also counts as finished: index 0 is the read, good or
    // bad, and index 1 the timer.
    auto result =
        co_await (socket.async_read_some(asio::buffer(buffer.data(), want), as_tuple(use_awaitable)) ||
                  deadline.async_wait(as_tuple(use_awaitable)));
    if (result.index() != 0) co_return;  // quiet for the whole header time
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return;
    initial.append(buffer.data(), n);
  }
  // Both protocols are given `initial`, because those bytes have left the socket and cannot be
  // read from it again.
  if (initial == kH2Preface)
    co_await serve_http2(std::move(socket), std::move(initial), std::move(service), limits,
                         std::move(ticket));
  else
    co_await serve_http1(std::move(socket), std::move(initial), std::move(service), limits,
                         std::move(ticket));
}

}  // namespace

asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket,
                                            std::shared_ptr<const Service> service, ConnectionLimits limits,
                                            std::shared_ptr<lib::PlaceTicket> ticket) {
  // Nothing a client sends may end the server: a fault that escapes the
  // connection's code ends that connection only.
  std::string failure;
  try {
    co_await serve_one(std::move(socket), std::move(service), limits, std::move(ticket));
    co_return;
  } catch (const std::exception& e) {
    // The text is copied because the exception may be gone once the handler ends, and the log call
    // comes after that.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  SKV_ERROR(log_targets::kHttp, "HTTP connection failed: {}", failure);
}

asio::awaitable<std::expected<void, IoError>> serve_connections(
    asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
    std::shared_ptr<const config::IpAllowlist> allowlist, ConnectionLimits limits) {
  // The table is made per call, so the limits count the connections of this acceptor alone.
  auto places =
      std::make_shared<lib::ConnectionPlaces>(limits.max_connections, limits.max_connections_per_address);
  asio::steady_timer pause(acceptor.get_executor());
  // Kept over failed accepts and rejected clients, replaced once a
  // connection holds it: a retry with the descriptor table full destroys
  // nothing (see bolt_accept_loop).
  auto strand = runtime::connection_strand(acceptor.get_executor());
  for (;;) {
    // Accepting with the strand makes it the new socket's executor, so timers made from the
    // socket's executor run on it too.
    auto [ec, socket] = co_await acceptor.async_accept(strand, as_tuple(use_awaitable));
    if (ec) {
      // Tested before the other codes: once the acceptor is closed, whatever error came with it
      // counts as a normal end.
      if (ec == asio::error::operation_aborted || !acceptor.is_open())
        co_return std::expected<void, IoError>{};
      // These concern only a client that left before it was accepted, so the next accept follows
      // without a pause.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused)
        continue;
      const IoError error = IoError::from_error_code(ec);
      // ENFILE, the system-wide descriptor limit, is compared by value because asio has no name of
      // its own for it.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        SKV_ERROR(log_targets::kHttp, "accept error: {}", error.message());
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(as_tuple(use_awaitable));
        continue;
      }
      co_return std::unexpected(error);
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // The peer can be gone already; without its address neither the allowlist nor the per-address
    // limit could be applied.
    if (peer_ec) continue;
    // A null allowlist admits every address.
    if (allowlist && !allowlist->allows(ip_of(peer.address()))) {
      SKV_WARN(log_targets::kHttp, "HTTP: rejected connection from {} (IP not in allowlist)",
               peer_text(peer));
      continue;  // the socket closes as it goes out of scope
    }
    // With every place at work and none idle, this client (and the backlog
    // behind it) waits until a connection ends or goes idle.
    auto admitted = places->admit(peer.address().to_string());
    // A retry may turn the refusal from Total into Address, which ends the wait. Closing the
    // acceptor ends it too: the client is then dropped without a log line, and the next accept
    // ends the outer loop.
    while (!admitted && admitted.error() == lib::PlaceRefusal::Total && acceptor.is_open()) {
      pause.expires_after(kSlotPoll);
      co_await pause.async_wait(as_tuple(use_awaitable));
      admitted = places->admit(peer.address().to_string());
    }
    if (!admitted) {
      if (admitted.error() == lib::PlaceRefusal::Address)
        SKV_WARN(log_targets::kHttp, "HTTP: refused connection from {} ({} connections from that address)",
                 peer_text(peer), limits.max_connections_per_address);
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, so small writes need not wait for acknowledgements. A failure
    // costs only latency and is ignored.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The lambda is not a coroutine itself: it passes its captures by value to
    // serve_http_connection, whose frame then owns what the connection needs.
    asio::co_spawn(
        strand,
        [socket = std::move(socket), service, limits, ticket = std::move(*admitted)]() mutable {
          return serve_http_connection(std::move(socket), service, limits, ticket);
        },
        asio::detached);
    // The old strand now belongs to the connection just spawned; a second connection on it could
    // never run at the same time as the first.
    strand = runtime::connection_strand(acceptor.get_executor());
  }
}

asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, HttpStartup startup,
                                 ConnectionLimits limits) {
  AppState state;
  state.registry = std::move(startup.registry);
  state.auth = std::move(startup.auth);
  state.db_op_guard = std::make_shared<OperationGuard>();
  state.api_key = std::move(startup.api_key);
  state.sign_in_paces = std::move(startup.sign_in_paces);
  state.api_base = std::move(startup.api_base);
  state.allow_drop_database = startup.allow_drop_database;
  state.started_at_nanos = core::platform::clock::monotonic_nanos();
  state.pool = startup.pool;
  state.limits = startup.limits;
  if (startup.max_connections_per_address)
    limits.max_connections_per_address = *startup.max_connections_per_address;
  std::shared_ptr<const Service> router = routes::build_router(std::move(state));
  auto served = co_await serve_connections(acceptor, std::move(router), std::move(startup.allowlist), limits);
  if (!served) SKV_ERROR("skelvorn_server::startup", "HTTP server error: {}", served.error().message());
}

}  // namespace server::http::listener
