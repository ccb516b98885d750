#include "server/startup/run.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format/debug_text.h"
#include "core/memory_accounting.h"
#include "core/platform/memory.h"
#include "core/storage/database.h"
#include "cypher/frame/cancel_token.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "server/address_text.h"
#include "server/config/config.h"
#include "server/lib/admission.h"
#include "server/lib/query_limits.h"
#include "server/lib/query_timing.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/startup/api_key.h"
#include "server/startup/banner.h"
#include "server/startup/database_loading.h"
#include "server/startup/logging_setup.h"
#include "server/startup/readable.h"
#include "server/startup/settings.h"
#include "server/startup/start_watch.h"

namespace server::startup {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Outcome = std::expected<void, RunError>;

std::unexpected<RunError> fail(std::string message) {
  return std::unexpected(RunError::text(std::move(message)));
}

// The memory limit: the setting, or nine tenths of the memory free now.
std::expected<uint64_t, std::string> memory_limit(const config::Config& config) {
  if (config.memory_limit) {
    auto limit = startup::memory_limit_setting(*config.memory_limit);
    if (!limit) return std::unexpected(limit.error());
    SKV_INFO(log_targets::kStartup, "memory limit set to {} bytes ({})", *limit, *config.memory_limit);
    return *limit;
  }
  const uint64_t free = core::platform::mem::page_totals().free * core::platform::mem::kPageSize;
  const uint64_t limit = free / 10 * 9;
  SKV_DEBUG(log_targets::kStartup, "no memory limit set, defaulting to 90% of system RAM ({} / {} bytes)",
            startup::format_bytes(limit), startup::format_bytes(free));
  return limit;
}

// The data setting as its source writes it, for a refusal of its value.
std::string data_given_by(const config::Config& config) {
  switch (config.data_source) {
    case config::SettingSource::Arg:
      return "--data";
    case config::SettingSource::Env:
      return "SKELVORN_DATA";
    case config::SettingSource::Toml:
      return fmt::format("data in {}", config.config_path.value_or("the configuration file"));
    case config::SettingSource::Default:
      break;
  }
  return "the default";
}

// The stored catalog, decoded. One that does not decode is replaced by an
// empty one only when a seed administrator is configured: otherwise the
// server would open to everyone and later overwrite the users it could not
// read.
std::expected<auth::AuthCatalog, std::string> stored_catalog(std::span<const uint8_t> blob,
                                                             bool seed_configured) {
  if (blob.empty()) return auth::AuthCatalog();
  auto catalog = auth::AuthCatalog::deserialize(blob);
  if (catalog) {
    SKV_INFO(log_targets::kStartup, "loaded auth catalog with {} users from disk", catalog->user_count());
    return std::move(*catalog);
  }
  const std::string reason = fmt::format("auth catalog deserialization error: {}", catalog.error());
  if (!seed_configured)
    return std::unexpected(fmt::format(
        "failed to deserialize auth catalog: {}; set auth to start with a new administrator", reason));
  SKV_WARN(log_targets::kStartup, "failed to deserialize auth catalog: {}, starting fresh", reason);
  return auth::AuthCatalog();
}

// How long shutdown waits for admitted work to end before it saves.
constexpr std::chrono::seconds kShutdownDrain{10};

// How serving ended. Touched only on the strand of startup::run, which the
// accept loop shares.
struct ServingEnd {
  bool stopping = false;
  std::optional<ServerError> listener_failure;
};

// Runs the accept loop until the listener fails, then wakes startup::run by
// cancelling its wait for a signal (unless it is stopping already). No
// cancellation slot is bound to it: the listener is stopped by closing it.
asio::awaitable<void> serve_bolt(std::shared_ptr<tcp::acceptor> acceptor, bolt::listener::BoltServing serving,
                                 std::shared_ptr<ServingEnd> end, asio::signal_set* signals) {
  ServerError error = co_await bolt::listener::bolt_accept_loop(acceptor, std::move(serving));
  if (end->stopping) co_return;
  end->listener_failure = std::move(error);
  signals->cancel();
}

// Writes the catalog and every changed database; the failures, one per line.
asio::awaitable<Outcome> save_everything(registry::DatabaseRegistry& registry,
                                         auth::SharedAuthCatalog& catalog, runtime::BlockingPool& pool) {
  // Read under the file's lock: a user change stored meanwhile is not
  // replaced by an older catalog.
  const auto blob = [&] {
    const std::shared_lock lock(catalog.mutex);
    return catalog.catalog.empty() ? std::vector<uint8_t>() : catalog.catalog.serialize();
  };
  const std::vector<std::string> failures =
      co_await runtime::run_blocking(pool, [&] { return registry.save_all(blob); });
  if (failures.empty()) co_return Outcome{};
  std::string message;
  for (const std::string& failure : failures) message += (message.empty() ? "" : "; ") + failure;
  co_return fail(std::move(message));
}

}  // namespace

RunError RunError::text(std::string message) {
  std::string debug = core::format::debug_string(message);
  return RunError{std::move(message), std::move(debug)};
}

RunError RunError::from(const ServerError& error) { return RunError{error.message(), error.debug_string()}; }

asio::awaitable<Outcome> run(config::Cli cli, RunContext context) {
  runtime::BlockingPool& pool = context.runtime->blocking_pool();
  core::storage::FileSystem& fs = *context.fs;
  const auto executor = co_await asio::this_coro::executor;
  // Registered first: a signal during start-up is kept and ends the server
  // as soon as it serves, rather than killing it unsaved.
  asio::signal_set signals(executor);
  boost::system::error_code no_sigint, no_sigterm;
  signals.add(SIGINT, no_sigint);
  signals.add(SIGTERM, no_sigterm);
  const bool signals_registered = !no_sigint || !no_sigterm;
  std::optional<StartWatch> own_watch;
  StartWatch& watch = context.watch != nullptr ? *context.watch : own_watch.emplace();

  // 1-4: settings, the memory limit, names.
  watch.step("reading the configuration");
  auto loaded_config = config::load(cli, *context.environment, context.default_config_file);
  if (!loaded_config) co_return fail(loaded_config.error());
  const config::Config config = std::move(*loaded_config);
  // A log directory that only the file names is made now, as one from the
  // command line or the environment was before logging started.
  if (config.log_dir && !cli.log_dir && !context.environment->text("SKELVORN_LOG_DIR")) {
    if (auto made = make_log_directory(*config.log_dir); !made) co_return fail(std::move(made).error());
    warn_log_directory_unused();
  }
  const std::string listen = config.listen.value_or(std::string(kDefaultListen));
  const auto limit = memory_limit(config);
  if (!limit) co_return fail(limit.error());
  core::set_memory_limit(*limit);
  const std::string default_name = config.default_db.value_or(std::string(kDefaultDatabase));
  auto data_path = startup::data_setting(config.data, data_given_by(config));
  if (!data_path) co_return fail(data_path.error());
  const std::string data = std::move(*data_path);

  // 5: the databases.
  watch.step(fmt::format("loading the databases from {}", data));
  auto databases = co_await runtime::run_blocking(
      pool, [&] { return startup::load_databases(fs, data, default_name, *limit); });
  if (!databases) co_return fail(databases.error());
  std::shared_ptr<registry::DatabaseRegistry> registry = std::move(databases->registry);
  cypher::operators::load_csv::set_import_directory(databases->import_directory);
  SKV_DEBUG(log_targets::kStartup, "LOAD CSV reads files under {}", databases->import_directory);
  const std::optional<std::string> catalog_path = databases->catalog_path;

  // 6-7: the user catalog and its first administrator.
  auto decoded = stored_catalog(databases->catalog_blob, config.auth.has_value());
  if (!decoded) co_return fail(decoded.error());
  auto catalog = std::make_shared<auth::SharedAuthCatalog>();
  catalog->catalog = std::move(*decoded);
  bool seeded = false;
  if (config.auth) {
    auto seed = startup::parse_auth(*config.auth);
    if (!seed) co_return fail(seed.error());
    if (!catalog->catalog.empty()) {
      SKV_INFO(log_targets::kStartup, "auth catalog already has users, ignoring auth seed");
    } else {
      watch.step("creating the first administrator");
      auto created = co_await runtime::run_blocking(
          pool, [&] { return catalog->catalog.create_user(seed->user, seed->password, auth::Role::ADMIN); });
      if (!created) co_return fail(fmt::format("failed to seed admin user: {}", created.error()));
      SKV_INFO(log_targets::kStartup, "seeded admin user '{}' from auth config", seed->user);
      // On disk before anyone connects, also where the default database has
      // no file yet (a fresh directory, a new path): a server killed before
      // its first save would otherwise start next time open to everyone.
      const std::vector<uint8_t> bytes = catalog->catalog.serialize();
      auto stored = co_await runtime::run_blocking(
          pool, [&] { return registry->store_user_catalog([&] { return bytes; }); });
      if (!stored)
        co_return fail(fmt::format("failed to store the seeded administrator: {}", stored.error()));
      seeded = true;
    }
  } else if (catalog->catalog.empty()) {
    SKV_DEBUG(log_targets::kStartup, "no users configured — authentication disabled (open access)");
  }

  // 8-10: query limits and the allowlist.
  std::optional<std::chrono::milliseconds> timeout;
  if (config.query_timeout) {
    timeout = lib::bounded_time_limit(*config.query_timeout);
    SKV_INFO(log_targets::kStartup, "query timeout set to {}ms", *config.query_timeout);
  }
  std::optional<std::chrono::milliseconds> slow;
  if (config.slow_query_threshold) {
    slow = lib::bounded_time_limit(*config.slow_query_threshold);
    SKV_INFO(log_targets::kStartup, "slow query logging threshold set to {}ms", *config.slow_query_threshold);
  }
  std::optional<std::chrono::milliseconds> idle_transaction;
  if (const uint64_t idle = config.idle_tx_timeout.value_or(kDefaultIdleTxTimeout); idle != 0)
    idle_transaction = lib::bounded_time_limit(idle);
  if (config.idle_tx_timeout)
    SKV_INFO(log_targets::kStartup, "idle transaction timeout set to {}ms", *config.idle_tx_timeout);
  const lib::QueryLimits limits{
      .timeout = timeout, .slow_query_threshold = slow, .idle_transaction = idle_transaction};
  auto allowlist = config::build_allowlist(config.allowed_ips);
  if (!allowlist) co_return fail(allowlist.error());
  if (config.connections_per_ip == 0u) co_return fail("invalid connections_per_ip: at least 1 is needed");
  const size_t bolt_per_ip =
      config.connections_per_ip
          ? std::min<uint64_t>(*config.connections_per_ip, bolt::listener::MAX_BOLT_CONNECTIONS)
          : bolt::listener::MAX_BOLT_CONNECTIONS / 2;

  // 11-12: the Bolt listener.
  auto places = std::make_shared<lib::ConnectionPlaces>(bolt::listener::MAX_BOLT_CONNECTIONS, bolt_per_ip);
  // One count of failed sign-ins per client address, over Bolt and HTTP.
  const auto sign_in_paces = std::make_shared<lib::SignInPaces>();
  bolt::listener::BoltServing serving{
      .registry = registry,
      .catalog = catalog,
      .catalog_path = catalog_path,
      .allowlist = *allowlist,
      .places = places,
      .sessions = context.sessions,
      .io = &context.runtime->io_context(),
      .pool = &pool,
      .idle_timeout = context.idle_timeout,
      .limits = limits,
      .sign_in_paces = sign_in_paces,
      .sign_in_checks = std::make_shared<lib::SignInChecks>(lib::sign_in_checks_at_once()),
  };
  watch.step(fmt::format("binding the Bolt address {}", listen));
  auto bolt = co_await bolt::listener::bind_bolt_listener(listen);
  if (!bolt) co_return std::unexpected(RunError::from(bolt.error()));
  tcp::acceptor bolt_listener = std::move(*bolt);
  const tcp::endpoint bolt_local = bolt_listener.local_endpoint();

  // 13: the HTTP listener.
  const std::string http_text = config.http_listen.value_or(std::string(kDefaultHttpListen));
  std::optional<tcp::acceptor> http_listener;
  std::optional<http::listener::HttpStartup> http_startup;
  if (!startup::http_listen_disabled(http_text)) {
    // An address literal only: no host name.
    const auto at = bolt::listener::parse_socket_address(http_text);
    if (!at) co_return fail("invalid http_listen: invalid socket address syntax");
    if (!context.serve_http) {
      SKV_WARN(log_targets::kStartup, "the HTTP API is not part of this build yet; nothing listens on {}",
               http_text);
    } else {
      auto key = startup::settle_api_key(config.api_key);
      if (!key) co_return fail(key.error());
      auto bound = bolt::listener::bind_listener(executor, *at);
      if (!bound) co_return fail(IoError::from_error_code(bound.error()).message());
      http_listener = std::move(*bound);
      http_startup = http::listener::HttpStartup{
          .api_key = std::move(*key),
          .registry = registry,
          .auth = catalog,
          .allowlist = *allowlist,
          .allow_drop_database = config.allow_drop_database.value_or(kDefaultAllowDropDatabase),
          .pool = &pool,
          .api_base = config.api_base,
          .limits = limits,
          .max_connections_per_address = config.connections_per_ip,
          .sign_in_paces = sign_in_paces};
      if (http_startup->api_base && http_startup->api_base->empty()) http_startup->api_base.reset();
    }
  }

  // 14: the banner.
  startup::BannerFacts facts;
  facts.version = std::string(config::kServerVersion);
  facts.bolt_display = display_address(bolt_local);
  facts.bolt_address = address_text(bolt_local);
  facts.listen_source = config::setting_source_text(config.listen_source);
  if (http_listener) {
    const tcp::endpoint http_local = http_listener->local_endpoint();
    facts.http_display = display_address(http_local);
    facts.http_address = address_text(http_local);
    facts.http_source = config::setting_source_text(config.http_listen_source);
    facts.api_key = http_startup->api_key;
  }
  facts.databases = registry->startup_summaries();
  {
    const std::shared_lock lock(catalog->mutex);
    facts.users = catalog->catalog.user_count();
  }
  facts.config_path = config.config_path;
  facts.data = data;
  facts.data_source = config::setting_source_text(config.data_source);
  facts.memory_limit = config.memory_limit;
  if (config.memory_limit_source)
    facts.memory_source = config::setting_source_text(*config.memory_limit_source);
  facts.log_dir = config.log_dir;
  // The users' source: the seed, or the stored catalog (which a seed
  // given as well did not touch).
  facts.auth_source = seeded        ? std::string(config::setting_source_text(config.auth_source))
                      : config.auth ? fmt::format("stored, seed from {} ignored",
                                                  config::setting_source_text(config.auth_source))
                                    : std::string("stored");
  watch.done();
  context.print(startup::banner_text(facts));

  // 15: the HTTP task, cancelled at shutdown.
  auto http_cancel = std::make_shared<asio::cancellation_signal>();
  std::optional<asio::any_io_executor> http_strand;
  if (http_listener) {
    http_strand = asio::make_strand(executor);
    asio::co_spawn(*http_strand, context.serve_http(std::move(*http_listener), std::move(*http_startup)),
                   // The handler holds the signal: the task clears its slot
                   // when it ends, which may be after this coroutine returned.
                   asio::bind_cancellation_slot(http_cancel->slot(), [http_cancel](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       if (e.code() == asio::error::operation_aborted) return;
                     } catch (...) {
                     }
                     runtime::detail::fail_spawned(error);
                   }));
  }

  // 16: serve until a signal or a listener failure.
  auto serving_end = std::make_shared<ServingEnd>();
  auto shared_listener = std::make_shared<tcp::acceptor>(std::move(bolt_listener));
  asio::co_spawn(executor, serve_bolt(shared_listener, serving, serving_end, &signals),
                 [](std::exception_ptr error) {
                   if (error) runtime::detail::fail_spawned(error);
                 });
  int signal_number = SIGINT;
  if (signals_registered) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) signal_number = number;
  }
  serving_end->stopping = true;
  // First of all: from here no statement, BEGIN or COMMIT starts.
  lib::admission().seal();
  boost::system::error_code ignored;
  shared_listener->close(ignored);
  if (http_strand)
    asio::post(*http_strand, [http_cancel] { http_cancel->emit(asio::cancellation_type::terminal); });
  if (!serving_end->listener_failure) {
    if (signal_number == SIGTERM)
      SKV_INFO(log_targets::kStartup, "SIGTERM received, shutting down gracefully");
    else
      SKV_INFO(log_targets::kStartup, "Ctrl+C received, shutting down gracefully");
  }
  // Queries still running stop now ("query cancelled: the server is
  // shutting down") rather than hold the save, and the ones still to start
  // stop at once.
  cypher::frame::cancel_all_queries();
  // The work admitted before the seal ends (cancelled queries stop at their
  // next check) before the save takes its copy; whatever still runs after
  // the bound is not acknowledged (lib/admission.h).
  const bool drained =
      co_await runtime::run_blocking(pool, [] { return lib::admission().drain(kShutdownDrain); });
  if (!drained)
    SKV_WARN(log_targets::kStartup, "{} requests still running after {}s; their answers are refused",
             lib::admission().out(),
             std::chrono::duration_cast<std::chrono::seconds>(kShutdownDrain).count());
  lib::admission().mark_final_save();
  // Saved also when the listener failed: nothing committed is dropped
  // because accepting broke.
  Outcome saved = co_await save_everything(*registry, *catalog, pool);
  if (serving_end->listener_failure)
    co_return std::unexpected(RunError::from(*serving_end->listener_failure));
  co_return saved;
}

}  // namespace server::startup
