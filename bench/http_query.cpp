// POST /api/query round trips of `RETURN 1` through the whole HTTP path: the
// listener on 127.0.0.1 with the real router, API-key check and query
// handler (an I/O thread per processor, the statement on the blocking
// pool), and keep-alive HTTP/1.1 clients on loopback sockets that send one
// request and read its whole answer. One client, then 64 at once (one
// benchmark thread each). Items per second are round trips per second;
// compare with bench_bolt_session (the same statement over Bolt) and
// bench_run_query (the engine in process).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/storage/memory_file_system.h"
#include "server/http/listener/serve_http.h"
#include "server/http/routes/build_router.h"
#include "server/registry/database_registry.h"
#include "server/runtime/runtime.h"

namespace {

using namespace server;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kKey = "skv_bench_key";

// One server for the whole program.
class BenchServer {
 public:
  BenchServer() {
    auto registry = registry::DatabaseRegistry::load_data_dir(fs_, "data", "skelvorn", std::nullopt);
    if (!registry) std::abort();
    asio::ip::tcp::acceptor acceptor(runtime_.io_context(),
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    http::AppState state;
    state.registry = std::move(*registry);
    state.pool = &runtime_.blocking_pool();
    state.api_key = std::string(kKey);
    auto router = http::routes::build_router(std::move(state));
    // The coroutine takes what it needs as parameters: a capture would die
    // with the lambda when the constructor returns.
    auto serving = [](asio::ip::tcp::acceptor owned,
                      std::shared_ptr<const http::Router> service) -> asio::awaitable<void> {
      (void)co_await http::listener::serve_connections(owned, service, nullptr, {});
    };
    runtime::spawn(runtime_.io_context(), serving(std::move(acceptor), std::move(router)));
  }
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  core::storage::MemoryFileSystem fs_;
  runtime::Runtime runtime_{runtime::Runtime::Options{}};
  uint16_t port_ = 0;
};

BenchServer& bench_server() {
  static BenchServer* server = new BenchServer();  // lives until the process ends
  return *server;
}

void BM_PostQueryReturn1(benchmark::State& state) {
  static std::mutex start;
  uint16_t port = 0;
  {
    const std::lock_guard lock(start);
    port = bench_server().port();
  }
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    state.SkipWithError("cannot connect");
    return;
  }
  beast::http::request<beast::http::string_body> request(beast::http::verb::post, "/api/query", 11);
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::content_type, "application/json");
  request.set("x-api-key", kKey);
  request.body() = R"j({"query":"RETURN 1"})j";
  request.prepare_payload();
  beast::flat_buffer buffer;
  for (auto _ : state) {
    beast::http::write(stream, request, ec);
    beast::http::response<beast::http::string_body> response;
    if (!ec) beast::http::read(stream, buffer, response, ec);
    if (ec || response.result_int() != 200) {
      state.SkipWithError("POST /api/query failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostQueryReturn1)->UseRealTime()->Threads(1)->Threads(64);

}  // namespace
