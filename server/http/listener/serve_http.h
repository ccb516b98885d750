#pragma once

// The HTTP listener: accepts connections, admits them through the IP
// allowlist, and serves each on a strand of its own, HTTP/1.1 or HTTP/2 on
// the same port (told apart by the HTTP/2 connection preface).
//
// Bounds: at most ConnectionLimits::max_connections connections are served
// at once, and at most max_connections_per_address of one client address
// (lib/connection_places.h: an idle connection yields its place to a newcomer; with none
// idle a client waits in the backlog for the total, and is refused for its
// address, logged "HTTP: refused connection from {} ({} connections from
// that address)"); each is bounded in time by its header, body and write
// timeouts.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/auth/auth_catalog.h"
#include "server/config/ip_allowlist.h"
#include "server/http/app_state.h"
#include "server/http/limits.h"
#include "server/http/message.h"
#include "server/io_error.h"
#include "server/lib/connection_places.h"
#include "server/lib/query_limits.h"
#include "server/lib/sign_in_pace.h"
#include "server/registry/database_registry.h"
#include "server/runtime/blocking_pool.h"

namespace server::http::listener {

// What the HTTP side starts from: the values of the HTTP API's application
// state that start-up settles. The HTTP task adds its own (start instant,
// task registry, locks).
struct HttpStartup {
  std::string api_key;
  std::shared_ptr<registry::DatabaseRegistry> registry;
  std::shared_ptr<auth::SharedAuthCatalog> auth;
  std::shared_ptr<const config::IpAllowlist> allowlist;
  bool allow_drop_database = false;
  runtime::BlockingPool* pool = nullptr;
  // The online service the console's relays call; none while the
  // configuration names none (an empty text counts as none).
  std::optional<std::string> api_base;
  lib::QueryLimits limits;
  // Replaces ConnectionLimits::max_connections_per_address when set.
  std::optional<size_t> max_connections_per_address;
  // Failed sign-ins per client address (lib/sign_in_pace.h), shared with
  // the Bolt listener; none: wrong keys are not slowed.
  std::shared_ptr<lib::SignInPaces> sign_in_paces;
};

// Serves one accepted connection to its end: reads until the bytes tell
// HTTP/2's preface from anything else (within the header timeout), then
// serves the protocol. `ticket` is its place (none: not counted). Runs on
// the socket's executor, a strand.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const Service> service,
                                                   ConnectionLimits limits,
                                                   std::shared_ptr<lib::PlaceTicket> ticket = nullptr);

// Accepts on `acceptor` and serves each admitted connection with `service`
// on a new strand of the next loop of the acceptor's runtime
// (runtime::connection_strand). A peer the allowlist refuses
// is logged ("HTTP: rejected connection from {} (IP not in allowlist)") and
// closed. Accept failures of a single connection are skipped; those that
// come from the process's limits (descriptors, memory) are logged and
// retried after a pause; any other ends the loop, which returns it. Returns
// nothing when the acceptor was closed.
boost::asio::awaitable<std::expected<void, IoError>> serve_connections(
    boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
    std::shared_ptr<const config::IpAllowlist> allowlist, ConnectionLimits limits);

// The server's HTTP task (RunContext::serve_http): builds the AppState
// from the start-up values (its operation guard and start time made now)
// and the router, then serves connections. When accepting fails for good
// it logs "HTTP server error: {}" and ends; the rest of the server runs on.
// Cancelled, it returns at its next waiting point.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor acceptor, HttpStartup startup,
                                        ConnectionLimits limits = {});

}  // namespace server::http::listener
