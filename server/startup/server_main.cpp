#include "server/startup/server_main.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/parallel/parallel.h"
#include "core/platform/lock_wait.h"
#include "core/platform/memory.h"
#include "core/storage/file_system.h"
#include "core/tx/memory_check.h"
#include "cypher/query_stack.h"
#include "server/bolt/listener/bolt_listener.h"
#include "server/bolt/session/bolt_session.h"
#include "server/config/cli.h"
#include "server/http/listener/serve_http.h"
#include "server/lib/query_timing.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/runtime/runtime.h"
#include "server/startup/logging_setup.h"
#include "server/startup/run.h"

namespace server::startup {

namespace {

void write_out(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// A database file's lock that another process holds, told as the wait
// begins rather than when it gives up.
void tell_lock_wait(std::string_view path, const std::optional<core::platform::LockHolder>& holder,
                    uint64_t patience_left_ms) {
  SKV_WARN(log_targets::kRegistry,
           "waiting for {}: {} holds it (another server on the same files?); giving up in {} s", path,
           core::platform::holder_text(holder), (patience_left_ms + 999) / 1000);
}

std::chrono::steady_clock::duration idle_timeout(const config::Environment& env) {
  const auto text = env.text(kIdleTimeoutVariable);
  if (!text || text->empty()) return bolt::session::IDLE_TIMEOUT;
  uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms == 0) return bolt::session::IDLE_TIMEOUT;
  return lib::bounded_time_limit(ms);
}

}  // namespace

bolt::listener::SessionFactory bolt_sessions() {
  return [](bolt::listener::SessionContext context) {
    return bolt::session::make_bolt_session(
        bolt::session::SessionSettings{.database_name = std::move(context.database_name),
                                       .connection_id = std::move(context.connection_id),
                                       .advertised_address = std::move(context.advertised_address),
                                       .peer_address = std::move(context.peer_address),
                                       .auth_catalog_path = std::move(context.auth_catalog_path),
                                       .query_timeout = context.limits.timeout,
                                       .slow_query_threshold = context.limits.slow_query_threshold,
                                       .idle_transaction_timeout = context.limits.idle_transaction,
                                       .on_sign_in = std::move(context.on_sign_in)},
        std::move(context.registry), std::move(context.database), std::move(context.auth_catalog));
  };
}

int server_main(std::span<const std::string_view> args, const config::Environment& env) {
  // What the server writes (databases, the catalog of password hashes in
  // them, temporary files of saves, logs) is its owner's alone.
  ::umask(077);
  core::parallel::configure_global_pool(0);
  // Writes compare the whole process's memory with the limit, not their own
  // database's estimate: several databases, and the queries' working
  // memory, share the one limit.
  core::tx::set_heap_accounting(true);

  auto cli = config::parse_cli(args);
  if (!cli) {
    write_out(stdout, cli.error().out);
    write_out(stderr, cli.error().err);
    return cli.error().status;
  }

  logging::Filter filter = choose_log_filter(
      *cli, env, [](std::string_view line) { write_out(stderr, std::string(line) + "\n"); });
  const std::optional<std::string> dir = log_dir(*cli, env);
  if (dir) {
    if (auto made = make_log_directory(*dir); !made) {
      write_out(stderr, made.error() + "\n");
      return config::kExitFailure;
    }
  }
  init_logging(std::move(filter), log_format(env));
  core::platform::set_lock_wait_notice(tell_lock_wait);
  if (dir) warn_log_directory_unused();
  SKV_DEBUG(log_targets::kStartup, "RSS-based memory tracking active");

  // From here every step of the start that lasts is told, the first ones
  // (threads, the start of the server's task) included.
  StartWatch watch;
  watch.step("starting the server's threads");
  // Threads sized to the machine: a guest of 1 GiB cannot back 512 query stacks.
  runtime::Runtime runtime(
      runtime::Runtime::Options{.max_blocking_threads = runtime::blocking_threads_for(
                                    core::platform::mem::total_memory(), cypher::kQueryStackSize)});
  RunContext context{.runtime = &runtime,
                     .environment = &env,
                     .fs = &core::storage::FileSystem::platform(),
                     .sessions = bolt_sessions(),
                     .serve_http =
                         [](boost::asio::ip::tcp::acceptor acceptor, http::listener::HttpStartup startup) {
                           return http::listener::serve_http(std::move(acceptor), std::move(startup));
                         },
                     .idle_timeout = idle_timeout(env),
                     .print = [](std::string_view text) { write_out(stdout, text); },
                     .watch = &watch};
  auto outcome = runtime.block_on(run(std::move(*cli), std::move(context)));
  watch.done();
  runtime.shutdown();
  if (!outcome) {
    write_out(stderr, fmt::format("Error: {}\n", outcome.error().debug));
    return config::kExitFailure;
  }
  return config::kExitOk;
}

}  // namespace server::startup
