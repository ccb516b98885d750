// Bolt RUN+PULL round trips of `RETURN 1` through the whole server path: a
// Bolt listener on 127.0.0.1 with the real sessions (an I/O thread per
// processor, the blocking pool for the session's work), and clients on
// loopback sockets that send RUN and PULL together and wait for the
// summary. One connection, then 64 at once (one benchmark thread each).
// Items per second are round trips per second; compare with bench_run_query
// (the engine's in-process run_query of the same statement).

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "core/storage/memory_file_system.h"
#include "server/auth/auth_catalog.h"
#include "server/bolt/listener/bolt_listener.h"
#include "server/bolt/session/bolt_session.h"
#include "server/bolt/session/map_request.h"
#include "server/bolt/wire/structures.h"
#include "server/config/ip_allowlist.h"
#include "server/registry/database_registry.h"
#include "server/runtime/runtime.h"
#include "server/tests/raw_client.h"

namespace {

using namespace server;
using bolt::wire::BoltMap;
using bolt::wire::BoltValue;
namespace asio = boost::asio;

// One server for the whole program.
class BenchServer {
 public:
  BenchServer() {
    registry_ = registry::DatabaseRegistry::register_database(fs_, "skelvorn", core::graph::GraphStore(),
                                                              "data/db.skdb", std::nullopt);
    bolt::listener::BoltServing serving{
        .registry = registry_,
        .catalog = std::make_shared<auth::SharedAuthCatalog>(),
        .catalog_path = std::nullopt,
        .allowlist = std::make_shared<config::IpAllowlist>(),
        .places = std::make_shared<lib::ConnectionPlaces>(bolt::listener::MAX_BOLT_CONNECTIONS,
                                                          bolt::listener::MAX_BOLT_CONNECTIONS),
        .sessions = [](bolt::listener::SessionContext c) -> std::unique_ptr<bolt::session::Session> {
          return bolt::session::make_bolt_session(
              bolt::session::SessionSettings{.database_name = c.database_name,
                                             .connection_id = c.connection_id,
                                             .advertised_address = c.advertised_address},
              c.registry, c.database, c.auth_catalog);
        },
        .io = &runtime_.io_context(),
        .pool = &runtime_.blocking_pool()};
    auto bound = runtime_.block_on(bolt::listener::bind_bolt_listener("127.0.0.1:0"));
    if (!bound) std::abort();
    port_ = bound->local_endpoint().port();
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
    runtime::spawn(acceptor->get_executor(),
                   [](std::shared_ptr<asio::ip::tcp::acceptor> a,
                      bolt::listener::BoltServing s) -> asio::awaitable<void> {
                     (void)co_await bolt::listener::bolt_accept_loop(std::move(a), std::move(s));
                   }(acceptor, std::move(serving)));
  }
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  core::storage::MemoryFileSystem fs_;
  std::shared_ptr<registry::DatabaseRegistry> registry_;
  runtime::Runtime runtime_{runtime::Runtime::Options{}};
  uint16_t port_ = 0;
};

BenchServer& bench_server() {
  static BenchServer* server = new BenchServer();  // lives until the process ends
  return *server;
}

// A signed-in connection.
testing_support::RawClient connect(uint16_t port) {
  testing_support::RawClient c(port);
  if (!c.handshake_5_8()) std::abort();
  (void)c.send_message(BoltValue::structure(bolt::session::kHelloTag, {BoltMap{{"user_agent", "bench/1"}}}));
  (void)c.send_message(BoltValue::structure(bolt::session::kLogonTag, {BoltMap{{"scheme", "none"}}}));
  (void)c.read_message();
  (void)c.read_message();
  return c;
}

void BM_RunPullReturn1(benchmark::State& state) {
  static std::mutex start;
  uint16_t port = 0;
  {
    const std::lock_guard lock(start);
    port = bench_server().port();
  }
  testing_support::RawClient c = connect(port);
  const BoltValue run = BoltValue::structure(
      bolt::session::kRunTag, {BoltValue("RETURN 1"), BoltValue(BoltMap{}), BoltValue(BoltMap{})});
  const BoltValue pull = BoltValue::structure(bolt::session::kPullTag, {BoltMap{{"n", int64_t{1000}}}});
  for (auto _ : state) {
    (void)c.send_message(run);
    (void)c.send_message(pull);
    // SUCCESS (RUN), RECORD, SUCCESS (summary).
    for (int i = 0; i < 3; ++i) {
      auto m = c.read_message();
      if (!m || m->as_structure() == nullptr || m->as_structure()->tag == bolt::wire::kFailureTag) {
        state.SkipWithError("RUN or PULL failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunPullReturn1)->UseRealTime()->Threads(1)->Threads(64);

}  // namespace
