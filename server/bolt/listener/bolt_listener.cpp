#include "server/bolt/listener/bolt_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/address_text.h"
#include "server/bolt/session/bolt_status.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/statement/status_codes.h"

namespace server::bolt::listener {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The first pause after a transient accept failure, and the longest.
constexpr std::chrono::milliseconds kFirstRetryPause{5};
constexpr std::chrono::milliseconds kLongestRetryPause{1000};

// How often a resolution running on its own thread is looked at.
constexpr std::chrono::milliseconds kResolvePoll{10};

std::atomic<uint64_t> CONNECTION_COUNTER{0};

class UnavailableSession final : public session::Session {
 public:
  void set_version(handshake::BoltVersion version) override { version_ = version; }
  std::vector<wire::BoltResponse> handle_message(wire::BoltMessage) override { return {failure()}; }
  std::vector<wire::BoltResponse> handle_pull(wire::BoltMessage::Pull) override { return {failure()}; }
  std::vector<wire::BoltResponse> oversized_request() override { return {failure()}; }
  std::vector<wire::BoltResponse> unaffordable_request(std::string_view) override { return {failure()}; }

 private:
  [[nodiscard]] wire::BoltResponse failure() const {
    return session::bolt_status::failure(version_.major, version_.minor,
                                         statement::status_codes::kUnknownError,
                                         "the Bolt session is not part of this build yet");
  }

  handshake::BoltVersion version_;
};

std::optional<uint16_t> parse_port(std::string_view text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// Failures of one accept that say nothing about the listener: the process
// or the system is out of descriptors or buffers for a moment, or the
// connection went away before it was taken (Linux hands pending network
// errors of the new connection to accept).
bool transient_accept_failure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

config::IpAddress ip_of(const asio::ip::address& address) {
  if (address.is_v4()) return config::IpAddress::v4(address.to_v4().to_bytes());
  return config::IpAddress::v6(address.to_v6().to_bytes());
}

ServerError io_error(const boost::system::error_code& ec) {
  return ServerError(IoError::from_error_code(ec));
}

// The addresses `resolve` gives for host:port, waited for at most
// `patience`. The resolver runs on a thread of its own, left behind when
// the time runs out: the system's resolver cannot be stopped, and a pool
// thread it kept would be missed by the server (and waited for at its end).
asio::awaitable<ServerResult<std::vector<tcp::endpoint>>> resolve_within(
    HostResolver resolve, std::string host, uint16_t port, std::chrono::steady_clock::duration patience) {
  using Found = std::expected<std::vector<tcp::endpoint>, boost::system::error_code>;
  struct Resolution {
    std::mutex mutex;
    std::optional<Found> found;
  };
  auto resolution = std::make_shared<Resolution>();
  try {
    std::thread([resolution, resolve = std::move(resolve), host, port] {
      Found found = resolve(host, port);
      const std::lock_guard lock(resolution->mutex);
      resolution->found = std::move(found);
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(ServerError(IoError::from_errno(e.code().value())));
  }
  // Looked at in short pauses: the answer comes from a thread that cannot
  // touch this coroutine's timer.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      const std::lock_guard lock(resolution->mutex);
      if (resolution->found) {
        if (!*resolution->found) co_return std::unexpected(io_error(resolution->found->error()));
        co_return std::move(**resolution->found);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(kResolvePoll, deadline - now));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::unexpected(ServerError(IoError::custom(
      IoError::Kind::TimedOut,
      fmt::format("could not resolve {} within {} s", host,
                  std::chrono::duration_cast<std::chrono::duration<double>>(patience).count()))));
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

std::expected<tcp::acceptor, boost::system::error_code> bind_listener(const asio::any_io_executor& executor,
                                                                      const tcp::endpoint& at) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

SessionFactory unavailable_session_factory() {
  return [](SessionContext) -> std::unique_ptr<session::Session> {
    return std::make_unique<UnavailableSession>();
  };
}

uint64_t connections_started() { return CONNECTION_COUNTER.load(); }

HostResolver system_resolver() {
  return [](const std::string& host,
            uint16_t port) -> std::expected<std::vector<tcp::endpoint>, boost::system::error_code> {
    asio::io_context local;
    tcp::resolver resolver(local);
    boost::system::error_code ec;
    std::vector<tcp::endpoint> found;
    for (const auto& entry : resolver.resolve(host, std::to_string(port), ec))
      found.push_back(entry.endpoint());
    if (ec) return std::unexpected(ec);
    return found;
  };
}

asio::awaitable<ServerResult<tcp::acceptor>> bind_bolt_listener(
    std::string listen, HostResolver resolve, std::chrono::steady_clock::duration patience) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  if (auto literal = parse_socket_address(listen)) {
    candidates.push_back(*literal);
  } else {
    const size_t colon = listen.rfind(':');
    const auto port =
        colon == std::string::npos ? std::nullopt : parse_port(std::string_view(listen).substr(colon + 1));
    if (!port)
      co_return std::unexpected(
          ServerError(IoError::custom(IoError::Kind::InvalidInput, "invalid socket address")));
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto resolved = co_await resolve_within(std::move(resolve), host, *port, patience);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    candidates = std::move(*resolved);
  }
  std::optional<ServerError> last;
  for (const tcp::endpoint& candidate : candidates) {
    auto bound = bind_listener(executor, candidate);
    if (bound) co_return std::move(*bound);
    last = io_error(bound.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(
      ServerError(IoError::custom(IoError::Kind::Other, "could not resolve to any address")));
}

asio::awaitable<ServerError> bolt_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, BoltServing serving) {
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) co_return io_error(ec);
  const std::string advertised = address_text(local);
  asio::steady_timer pause(acceptor->get_executor());
  std::chrono::milliseconds retry_pause{0};
  // The next connection's strand, kept over failed accepts and rejected
  // clients and replaced once a connection task holds it, so that a retry
  // with the descriptor table full destroys nothing: the sanitizers' type
  // check on a destroyed strand needs two descriptors of its own and,
  // without them, reports a sound object as a fault.
  asio::any_io_executor next_strand = runtime::connection_strand(*serving.io);
  for (;;) {
    tcp::socket socket(next_strand);
    auto [error] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (!transient_accept_failure(error)) co_return io_error(error);
      retry_pause = std::clamp(retry_pause * 2, kFirstRetryPause, kLongestRetryPause);
      SKV_WARN(log_targets::kServer, "accept error: {} (retrying in {}ms)",
               IoError::from_error_code(error).message(), retry_pause.count());
      pause.expires_after(retry_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor->is_open()) co_return io_error(asio::error::operation_aborted);
      continue;
    }
    retry_pause = std::chrono::milliseconds{0};
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already; the socket closes with it
    const std::string peer_text = address_text(peer);
    if (!serving.allowlist->allows(ip_of(peer.address()))) {
      SKV_WARN(log_targets::kServer, "rejected connection from {} (IP not in allowlist)", peer_text);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    SKV_INFO(log_targets::kServer, "accepted connection from {}", peer_text);
    auto place = serving.places->admit(peer.address().to_string());
    if (!place) {
      if (place.error() == lib::PlaceRefusal::Total)
        SKV_ERROR(log_targets::kServer, "max connections reached ({}), rejecting {}", MAX_BOLT_CONNECTIONS,
                  peer_text);
      else
        SKV_WARN(log_targets::kServer, "too many connections from one address ({}), rejecting {}",
                 serving.places->per_address(), peer_text);
      continue;
    }
    runtime::spawn(next_strand,
                   serve_bolt_connection(std::move(socket), advertised, peer, std::move(*place), serving));
    next_strand = runtime::connection_strand(*serving.io);
  }
}

asio::awaitable<void> serve_bolt_connection(tcp::socket stream, std::string advertised_address,
                                            tcp::endpoint peer, std::shared_ptr<lib::PlaceTicket> place,
                                            BoltServing serving) {
  const uint64_t n = CONNECTION_COUNTER.fetch_add(1);
  const std::string peer_text = address_text(peer);
  SessionContext context;
  context.database_name = serving.registry->default_name();
  context.database = serving.registry->default_database();
  context.connection_id = fmt::format("skelvorn-{}", n);
  context.advertised_address = std::move(advertised_address);
  context.peer_address = peer_text;
  context.auth_catalog_path = serving.catalog_path;
  context.registry = serving.registry;
  context.auth_catalog = serving.catalog;
  context.limits = serving.limits;
  // The answer to a failed sign-in waits as its address has earned.
  PacedSocket socket(std::move(stream));
  if (serving.sign_in_paces) {
    context.on_sign_in = [paces = serving.sign_in_paces, address = peer.address().to_string(),
                          wait = socket.pace()](bool succeeded) {
      if (succeeded)
        paces->succeeded(address);
      else
        wait->store(paces->failed(address).count());
    };
  }
  if (context.database == nullptr) {
    // The registry keeps its default database; should it be gone, the
    // connection is closed rather than given a session without one.
    SKV_ERROR(log_targets::kServer, "connection error from {}: default database must exist", peer_text);
  } else {
    // Until it signs in, the connection yields its place to a newcomer at
    // the cap; the loop ends once its socket is shut.
    const auto yield = socket.closer([peer_text] {
      SKV_WARN(log_targets::kServer,
               "connection limit reached: closing {}, which has not signed in, for a newcomer", peer_text);
    });
    place->idle(yield);
    bool signed_in = false;
    // Named, not a temporary of the co_await's expression: g++ 12 destroyed
    // such a temporary twice (a double free as the connection ended).
    session::LoopSettings settings{.pool = serving.pool,
                                   .idle_timeout = serving.idle_timeout,
                                   .sign_in_timeout = serving.sign_in_timeout,
                                   .on_signed_in =
                                       [&place, &signed_in] {
                                         place->busy();
                                         signed_in = !place->evicted();
                                         return signed_in;
                                       },
                                   .on_signed_out =
                                       [&place, &yield, &signed_in] {
                                         signed_in = false;
                                         place->idle(yield);
                                       },
                                   .before_sign_in_log = serving.before_sign_in_log,
                                   .on_check_begins = [&place] { return place->hold(); },
                                   .on_check_ended = [&place] { place->release(); },
                                   .sign_in_checks = serving.sign_in_checks,
                                   .sign_in_address = peer.address().to_string()};
    auto result = co_await session::bolt_connection_loop(
        std::move(socket), serving.sessions(std::move(context)), std::move(settings));
    // A failed handshake (a bare connect and close, a wrong preamble, none
    // in time) costs a client nothing: paced as the other errors before
    // sign-in.
    if (!result && signed_in) {
      SKV_ERROR(log_targets::kServer, "connection error from {}: {}", peer_text, result.error().message());
    } else if (!result) {
      if (const std::optional<uint64_t> held =
              serving.before_sign_in_log->admit(std::chrono::steady_clock::now()))
        SKV_ERROR(log_targets::kServer, "connection error from {}: {}{}", peer_text, result.error().message(),
                  *held == 0 ? std::string()
                             : fmt::format(" ({} more before sign-in since the last such line)", *held));
    }
  }
  SKV_INFO(log_targets::kServer, "connection closed: {}", peer_text);
  // The place goes back as the task ends.
}

}  // namespace server::bolt::listener
