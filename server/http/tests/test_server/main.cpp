// http_test_server: the HTTP API over an in-memory data directory, for the
// tests that talk to a running server with real clients (curl, node).
//
//   http_test_server [--api-key KEY|none] [--query-timeout MS]
//                    [--slow-query-threshold MS] [--header-timeout MS]
//                    [--body-timeout MS] [--write-timeout MS]
//                    [--max-connections N] [--admit-only ADDRESS]
//
// Listens on 127.0.0.1 on a port of the system's choice and prints
// "listening on 127.0.0.1:PORT" once it accepts; stops on SIGTERM, SIGINT
// or when its standard input closes. Databases: "skelvorn" (the default),
// "other", "ro" (read-only) and the alias "al" for "other".
//
// Besides the API, paths under /test/ exercise the transport:
//   /test/stream?bytes=N&chunk=K  N bytes streamed in pieces of K
//   /test/upload                  reads the body piece by piece; answers
//                                 "<bytes> <sum of bytes mod 2^32>"
//   /test/sleep?ms=N              answers after N ms on the worker pool
//   /test/upgrade                 takes the connection over and echoes
//   /test/bad-header              an answer with a line break in a value

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/storage/memory_file_system.h"
#include "server/http/blocking.h"
#include "server/http/body.h"
#include "server/http/routes/build_router.h"
#include "server/http/serve_http.h"
#include "server/query_limits.h"

namespace asio = boost::asio;
using namespace server::http;

namespace {

uint64_t query_number(const Request& request, std::string_view name, uint64_t fallback) {
  std::string_view query = request.query().value_or("");
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(name) && piece.size() > name.size() && piece[name.size()] == '=') {
      uint64_t v = 0;
      const auto text = piece.substr(name.size() + 1);
      std::from_chars(text.data(), text.data() + text.size(), v);
      return v;
    }
    if (amp == std::string_view::npos) return fallback;
    query.remove_prefix(amp + 1);
  }
}

class TestService final : public Service {
 public:
  TestService(std::shared_ptr<const Service> api, asio::any_io_executor workers)
      : api_(std::move(api)), workers_(std::move(workers)) {}

  asio::awaitable<Response> handle(Request& request) const override {
    const std::string_view path = request.path();
    if (path == "/test/stream") {
      const uint64_t total = query_number(request, "bytes", 0);
      const uint64_t chunk = std::max<uint64_t>(query_number(request, "chunk", 65536), 1);
      Response r;
      r.headers.add("content-type", "application/octet-stream");
      r.stream = [total, chunk](BodyWriter& out) -> asio::awaitable<void> {
        std::string piece;
        for (uint64_t sent = 0; sent < total;) {
          const uint64_t n = std::min(chunk, total - sent);
          piece.assign(n, static_cast<char>('a' + (sent / chunk) % 26));
          if (!co_await out.write(piece)) co_return;
          sent += n;
        }
      };
      co_return r;
    }
    if (path == "/test/upload") {
      std::array<char, 65536> buffer;
      uint64_t total = 0;
      uint32_t sum = 0;
      for (;;) {
        auto n = co_await request.body().read_some(buffer);
        if (!n) co_return Response::text(400, n.error());
        if (*n == 0) break;
        for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buffer[i]);
        total += *n;
      }
      co_return Response::text(200, fmt::format("{} {}", total, sum));
    }
    if (path == "/test/sleep") {
      const uint64_t ms = query_number(request, "ms", 0);
      auto sleep = [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
      co_await run_blocking(workers_, std::move(sleep));
      co_return Response::text(200, "slept");
    }
    if (path == "/test/upgrade") {
      if (!request.can_upgrade()) co_return Response::text(400, "no upgrade here");
      Response r;
      r.upgrade = [](UpgradedConnection c) -> asio::awaitable<void> {
        static constexpr std::string_view kSwitch =
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: echo\r\n\r\n";
        auto [ec, n] =
            co_await asio::async_write(c.socket, asio::buffer(kSwitch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (!c.buffered.empty())
          co_await asio::async_write(c.socket, asio::buffer(c.buffered), asio::as_tuple(asio::use_awaitable));
        std::array<char, 4096> buffer;
        for (;;) {
          auto [rec, got] =
              co_await c.socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          auto [wec, put] = co_await asio::async_write(c.socket, asio::buffer(buffer.data(), got),
                                                       asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
      };
      co_return r;
    }
    if (path == "/test/bad-header") {
      Response r = Response::text(200, "never sent");
      r.headers.add("x-bad", "a\r\ninjected: yes");
      co_return r;
    }
    co_return co_await api_->handle(request);
  }

 private:
  std::shared_ptr<const Service> api_;
  asio::any_io_executor workers_;
};

[[noreturn]] void usage(std::string_view problem) {
  fmt::print(stderr, "http_test_server: {}\n", problem);
  std::exit(2);
}

uint64_t number_arg(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) usage(fmt::format("not a number: {}", text));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> api_key = "skv_test_key";
  server::QueryLimits query_limits;
  ConnectionLimits limits;
  std::optional<asio::ip::address> admit_only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--api-key") {
      api_key = value == "none" ? std::nullopt : std::optional<std::string>(value);
    } else if (arg == "--query-timeout") {
      query_limits.timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--slow-query-threshold") {
      query_limits.slow_query_threshold = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--header-timeout") {
      limits.header_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--body-timeout") {
      limits.body_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--write-timeout") {
      limits.write_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--max-connections") {
      limits.max_connections = number_arg(value);
    } else if (arg == "--admit-only") {
      boost::system::error_code ec;
      admit_only = asio::ip::make_address(std::string(value), ec);
      if (ec) usage(fmt::format("not an address: {}", value));
    } else {
      usage(fmt::format("unknown option {}", arg));
    }
  }
  server::set_query_limits(query_limits);

  core::storage::MemoryFileSystem fs;
  const std::string alias_json = R"({"al":"other"})";
  fs.put("data/aliases.json", std::vector<uint8_t>(alias_json.begin(), alias_json.end()));
  auto loaded = server::registry::DatabaseRegistry::load_data_dir(fs, "data", "skelvorn", std::nullopt);
  if (!loaded) usage(fmt::format("cannot set up the databases: {}", loaded.error().message()));
  std::shared_ptr<server::registry::DatabaseRegistry> registry = std::move(*loaded);
  if (!registry->create_database("other") || !registry->create_database("ro"))
    usage("cannot create databases");
  registry->find("ro")->read_only = true;

  asio::io_context io;
  asio::thread_pool workers(4);
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  AppState state;
  state.registry = registry;
  state.api_key = api_key;
  state.workers = workers.get_executor();
  state.db_op_guard = std::make_shared<OperationGuard>();
  auto service = std::make_shared<TestService>(routes::build_router(state), workers.get_executor());
  AdmitPeer admit;
  if (admit_only) admit = [only = *admit_only](const asio::ip::address& a) { return a == only; };

  asio::co_spawn(io, serve_connections(acceptor, service, admit, limits), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  std::array<char, 256> sink;
  std::function<void(const boost::system::error_code&, size_t)> on_input =
      [&](const boost::system::error_code& ec, size_t) {
        if (ec) {
          io.stop();
          return;
        }
        input.async_read_some(asio::buffer(sink), on_input);
      };
  input.async_read_some(asio::buffer(sink), on_input);

  fmt::print("listening on 127.0.0.1:{}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  workers.stop();
  workers.join();
  return 0;
}
