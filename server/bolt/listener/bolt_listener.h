#pragma once

// The Bolt listener: binding the `listen` address, the accept loop that
// admits a client when its address passes the allowlist and one of the 256
// connection places is free for it, its address holding fewer than its
// share (half of them unless configured), and the task that serves each
// admitted connection (serve_bolt_connection: it numbers the connection,
// makes its session and runs the connection loop). Until it signs in a
// connection yields its place (lib/connection_places.h): a newcomer at
// either cap closes the oldest such connection and takes its place, so
// sockets that never sign in cannot lock signed-in clients out; but not
// while its sign-in is checked, a few at a time (lib/sign_in_checks.h).
//
// Threads: the accept loop and every connection task are coroutines on the
// runtime's I/O threads, each connection on a strand of its own; the
// session's work goes to the blocking pool (connection/bolt_connection_loop.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/auth/auth_catalog.h"
#include "server/bolt/listener/sign_in_pace.h"
#include "server/bolt/session/bolt_connection_loop.h"
#include "server/config/ip_allowlist.h"
#include "server/lib/connection_places.h"
#include "server/lib/query_limits.h"
#include "server/registry/database_registry.h"
#include "server/runtime/runtime.h"
#include "server/server_error.h"

namespace server::bolt::listener {

inline constexpr size_t MAX_BOLT_CONNECTIONS = 256;
inline constexpr int kListenBacklog = 1024;

// What a new session starts from.
struct SessionContext {
  std::string database_name;  // the default database's name
  std::string connection_id;  // "skelvorn-{n}"
  std::string advertised_address;
  std::string peer_address;  // the client's, as the log shows it
  std::optional<std::string> auth_catalog_path;
  std::shared_ptr<registry::DatabaseRegistry> registry;
  std::shared_ptr<registry::DatabaseEntry> database;  // the default database
  std::shared_ptr<auth::SharedAuthCatalog> auth_catalog;
  lib::QueryLimits limits;
  // To be told of each sign-in with credentials (sign_in_pace.h).
  std::function<void(bool)> on_sign_in;
};

using SessionFactory = std::function<std::unique_ptr<session::Session>(SessionContext)>;

// The session of a build without the Bolt session: every request but GOODBYE
// is answered with a FAILURE saying so.
[[nodiscard]] SessionFactory unavailable_session_factory();

// Everything the accept loop hands to its connections.
struct BoltServing {
  std::shared_ptr<registry::DatabaseRegistry> registry;
  std::shared_ptr<auth::SharedAuthCatalog> catalog;
  std::optional<std::string> catalog_path;
  std::shared_ptr<const config::IpAllowlist> allowlist;
  std::shared_ptr<lib::ConnectionPlaces> places;
  SessionFactory sessions;
  // Each connection gets a strand of its own on the next loop of `io`'s
  // runtime (runtime::connection_strand); its session's work goes to `pool`.
  boost::asio::io_context* io = nullptr;
  runtime::BlockingPool* pool = nullptr;
  std::chrono::steady_clock::duration idle_timeout = session::IDLE_TIMEOUT;
  std::chrono::steady_clock::duration sign_in_timeout = session::SIGN_IN_TIMEOUT;
  lib::QueryLimits limits;
  // Failed sign-ins per address; none: no failure is slowed.
  std::shared_ptr<SignInPaces> sign_in_paces;
  // Where sign-ins wait their turn to be checked; none: each at once.
  std::shared_ptr<lib::SignInChecks> sign_in_checks;
  // Paces the error lines of connections that end before sign-in; must
  // outlive the connections.
  logging::LogPace* before_sign_in_log = &session::before_sign_in_pace();
};

// "a.b.c.d:port" or "[v6]:port"; none for any other text (host names
// included).
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// A listening socket on `at`, with address reuse and a backlog of 1024.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& at);

// Addresses of host:port, in the order to try them; may block (the
// system's resolver asks name servers).
using HostResolver =
    std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>(
        const std::string& host, uint16_t port)>;
// getaddrinfo, bounded only by the system's own timeouts.
[[nodiscard]] HostResolver system_resolver();
// How long a start waits for a host name of the Bolt address to resolve.
inline constexpr std::chrono::seconds kResolvePatience{10};

// Binds a listener on `listen`: an address literal ("0.0.0.0:7690",
// "[::1]:7690") is the only candidate and is never resolved; any other text
// is resolved as host:port by `resolve`, on a thread of its own, for at
// most `patience` ("could not resolve {host} within {n} s": a resolver that
// does not answer is left behind, holding no thread of the runtime), and
// its addresses are tried in order. Each candidate gets address reuse, a
// bind and a listen with a backlog of 1024; the first that succeeds is the
// listener, else the last failure is the error ("could not resolve to any
// address" without a candidate, "invalid socket address" for a text without
// a port).
[[nodiscard]] boost::asio::awaitable<ServerResult<boost::asio::ip::tcp::acceptor>> bind_bolt_listener(
    std::string listen, HostResolver resolve = system_resolver(),
    std::chrono::steady_clock::duration patience = kResolvePatience);

// Accepts connections until a listener failure ends it (its result); never
// ends with success. Transient failures (a full descriptor table, no
// buffers, a connection aborted before it was accepted) are logged and
// retried after a short pause (5 ms, doubling up to a second). Closing the
// acceptor (on its executor) stops the loop: it then ends with the abort.
[[nodiscard]] boost::asio::awaitable<ServerError> bolt_accept_loop(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, BoltServing serving);

// The body of one connection's task: logs "connection error from {}: {}"
// (ERROR; before sign-in at the pace of the other errors before sign-in,
// the held lines counted) when the loop ends with an error and
// "connection closed: {}" (INFO) in every case, then gives the place back.
// Destroyed at a waiting point, it releases everything without logging.
[[nodiscard]] boost::asio::awaitable<void> serve_bolt_connection(boost::asio::ip::tcp::socket stream,
                                                                 std::string advertised_address,
                                                                 boost::asio::ip::tcp::endpoint peer,
                                                                 std::shared_ptr<lib::PlaceTicket> place,
                                                                 BoltServing serving);

// Connections numbered so far in this process.
[[nodiscard]] uint64_t connections_started();

}  // namespace server::bolt::listener
