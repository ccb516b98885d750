#pragma once

// startup::run: the server itself, from the merged configuration to the final
// save. Start-up, in order: configuration, the memory limit, the databases
// (startup/database_loading.h), the user catalog and its seed
// administrator, the query timeout and slow-query threshold, the IP
// allowlist, the Bolt listener, the HTTP listener with its API key, the
// banner, the HTTP task. Then it serves Bolt connections until SIGINT or
// SIGTERM, stops both listeners, saves the user catalog and every changed
// database, and returns. A failing start-up step ends it with that step's
// error, releasing what was built (listeners already bound close).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/storage/file_system.h"
#include "server/auth/auth_catalog.h"
#include "server/bolt/listener/bolt_listener.h"
#include "server/config/cli.h"
#include "server/config/config.h"
#include "server/config/environment.h"
#include "server/config/ip_allowlist.h"
#include "server/http/listener/serve_http.h"
#include "server/registry/database_registry.h"
#include "server/runtime/runtime.h"
#include "server/server_error.h"
#include "server/startup/start_watch.h"

namespace server::startup {

// How startup::run failed: the display text, and the debug text the process
// prints after "Error: ".
struct RunError {
  std::string message;
  std::string debug;

  // A message of its own; its debug text is the message quoted.
  [[nodiscard]] static RunError text(std::string message);
  [[nodiscard]] static RunError from(const ServerError& error);
};

// The HTTP server: serves the bound listener until it fails or is
// cancelled. Shutdown cancels it (terminal cancellation, delivered on its
// own strand): it must then return at its next waiting point; nothing
// waits for it.
using HttpServer =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor, http::listener::HttpStartup)>;

struct RunContext {
  runtime::Runtime* runtime = nullptr;
  const config::Environment* environment = nullptr;
  core::storage::FileSystem* fs = nullptr;
  bolt::listener::SessionFactory sessions;
  // Empty while the build has no HTTP API: http_listen is then checked and
  // nothing listens there.
  HttpServer serve_http;
  std::chrono::steady_clock::duration idle_timeout = bolt::session::IDLE_TIMEOUT;
  // Where the banner goes (standard output).
  std::function<void(std::string_view)> print;
  std::string default_config_file = std::string(config::kDefaultConfigFile);
  // Tells the steps of the start that last (the program's, begun before the
  // runtime); run makes its own when none is given.
  StartWatch* watch = nullptr;
};

// Runs the server; returns after a complete shutdown save, or with the
// error that ended start-up, the Bolt listener (after saving) or the save.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RunError>> run(config::Cli cli, RunContext context);

}  // namespace server::startup
