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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/storage/memory_file_system.h"
#include "server/http/body.h"
#include "server/http/listener/serve_http.h"
#include "server/http/routes/build_router.h"
#include "server/runtime/runtime.h"
#include "server/startup/logging_setup.h"

namespace asio = boost::asio;
using namespace server::http;

namespace {

// Looks through the pieces between the ampersands and takes the first whose name is followed
// directly by an equals sign, so asking for "ms" skips "msx=5". The fallback is for a missing name
// only: "chunk=abc" gives 0 and "chunk=12x" gives 12, because the result of from_chars is not
// looked at. Nothing is percent-decoded.
uint64_t query_number(const Request& request, std::string_view name, uint64_t fallback) {
  std::string_view query = request.query().value_or("");
  for (;;) {
    // Without a further ampersand this is npos, and substr then takes the whole rest as the last
    // piece.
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

// Puts the /test/ paths in front of the API's service: handle answers the paths it knows and
// passes any other request on. It keeps no state between requests, since handle is const and the
// members are only pointers.
class TestService final : public Service {
 public:
  TestService(std::shared_ptr<const Service> api, server::runtime::BlockingPool& pool)
      : api_(std::move(api)), pool_(&pool) {}

  asio::awaitable<Response> handle(Request& request) const override {
    const std::string_view path = request.path();
    if (path == "/test/stream") {
      const uint64_t total = query_number(request, "bytes", 0);
      // At least 1, because the stream below divides by the chunk size and would make no progress
      // with pieces of 0 bytes.
      const uint64_t chunk = std::max<uint64_t>(query_number(request, "chunk", 65536), 1);
      Response r;
      r.headers.add("content-type", "application/octet-stream");
      // The numbers are captured by value: the stream is run from the returned response, when the
      // locals of handle are gone.
      r.stream = [total, chunk](BodyWriter& out) -> asio::awaitable<void> {
        std::string piece;
        for (uint64_t sent = 0; sent < total;) {
          const uint64_t n = std::min(chunk, total - sent);
          // The letter shows which piece a byte came in, starting again at 'a' after 26 pieces.
          // With bytes=10 and chunk=4 the body is "aaaabbbbcc", the last piece cut to the 2 bytes
          // left.
          piece.assign(n, static_cast<char>('a' + (sent / chunk) % 26));
          // A refused write ends the stream early, with no further pieces produced.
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
        // A read of zero bytes is the end of the body, not a reason to try again.
        if (*n == 0) break;
        // The cast keeps bytes from 0x80 up positive where char is signed; 0xFF adds 255, not -1.
        // The unsigned 32-bit sum wraps by itself, which gives the modulus.
        for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buffer[i]);
        total += *n;
      }
      co_return Response::text(200, fmt::format("{} {}", total, sum));
    }
    if (path == "/test/sleep") {
      const uint64_t ms = query_number(request, "ms", 0);
      // A blocking sleep on purpose: it occupies a thread of the pool, while the coroutine is
      // suspended and leaves its I/O thread free.
      auto sleep = [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
      co_await server::runtime::run_blocking(*pool_, std::move(sleep));
      co_return Response::text(200, "slept");
    }
    if (path == "/test/upgrade") {
      if (!request.can_upgrade()) co_return Response::text(400, "no upgrade here");
      Response r;
      r.upgrade = [](UpgradedConnection c) -> asio::awaitable<void> {
        // Static, because asio::buffer only refers to the text and the write may outlast a
        // suspension. The handler sends the 101 answer itself, before any echo.
        static constexpr std::string_view kSwitch =
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: echo\r\n\r\n";
        auto [ec, n] =
            co_await asio::async_write(c.socket, asio::buffer(kSwitch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Echoed before the first read from the socket, so that these bytes stay ahead of later
        // ones.
        if (!c.buffered.empty())
          co_await asio::async_write(c.socket, asio::buffer(c.buffered), asio::as_tuple(asio::use_awaitable));
        std::array<char, 4096> buffer;
        for (;;) {
          auto [rec, got] =
              co_await c.socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          // With as_tuple the client's closing arrives as an error code, not an exception, so this
          // is the normal end of the echo.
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
      // The line break makes sendable in transport.cpp refuse the headers, so call_service puts a
      // 500 in place of this response.
      r.headers.add("x-bad", "a\r\ninjected: yes");
      co_return r;
    }
    co_return co_await api_->handle(request);
  }

 private:
  std::shared_ptr<const Service> api_;
  // Not owned: the runtime that holds the pool has to outlive the service.
  server::runtime::BlockingPool* pool_;
};

// Also ends the program when the databases cannot be set up, so a wrong option and a failed setup
// both exit with 2.
[[noreturn]] void usage(std::string_view problem) {
  fmt::print(stderr, "http_test_server: {}\n", problem);
  std::exit(2);
}

// Stricter than query_number: the whole text must be one number that fits 64 bits, so an empty
// text, "12x" and "-1" all end the program.
uint64_t number_arg(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) usage(fmt::format("not a number: {}", text));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> api_key = "skv_test_key";
  std::optional<std::chrono::milliseconds> query_timeout, slow_query_threshold;
  ConnectionLimits limits;
  std::shared_ptr<const server::config::IpAllowlist> allowlist;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Checked before the option's name, as every option takes a value; an unknown option in last
    // place is therefore reported as lacking one.
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--api-key") {
      api_key = value == "none" ? std::nullopt : std::optional<std::string>(value);
    } else if (arg == "--query-timeout") {
      query_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--slow-query-threshold") {
      slow_query_threshold = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--header-timeout") {
      limits.header_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--body-timeout") {
      limits.body_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--write-timeout") {
      limits.write_timeout = std::chrono::milliseconds(number_arg(value));
    } else if (arg == "--max-connections") {
      limits.max_connections = number_arg(value);
    } else if (arg == "--admit-only") {
      auto entries = server::config::parse_allowed_ips(value);
      if (!entries) usage(entries.error());
      allowlist = std::make_shared<const server::config::IpAllowlist>(std::move(*entries));
    } else {
      usage(fmt::format("unknown option {}", arg));
    }
  }
  server::startup::init_logging(*server::logging::Filter::parse("info"),
                                server::logging::FormatSettings{.color = false});

  core::storage::MemoryFileSystem fs;
  const std::string alias_json = R"({"al":"other"})";
  // Has to be in place before load_data_dir reads the directory. The alias names "other", which is
  // created only afterwards.
  fs.put("data/aliases.json", std::vector<uint8_t>(alias_json.begin(), alias_json.end()));
  auto loaded = server::registry::DatabaseRegistry::load_data_dir(fs, "data", "skelvorn", std::nullopt);
  if (!loaded) usage(fmt::format("cannot set up the databases: {}", loaded.error()));
  std::shared_ptr<server::registry::DatabaseRegistry> registry = std::move(*loaded);
  if (!registry->create_database("other") || !registry->create_database("ro"))
    usage("cannot create databases");
  // Set only after creation; find is dereferenced unchecked because create_database has just
  // succeeded for this name.
  registry->find("ro")->read_only = true;

  server::runtime::Runtime runtime(server::runtime::Runtime::Options{.io_threads = 4});
  asio::io_context& io = runtime.io_context();
  // Port 0 lets the system choose. This constructor also binds and listens, so clients can connect
  // from here on, even before the serving task runs.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  AppState state;
  state.registry = registry;
  state.api_key = api_key;
  state.pool = &runtime.blocking_pool();
  state.limits = {.timeout = query_timeout, .slow_query_threshold = slow_query_threshold};
  state.allow_drop_database = true;
  auto service = std::make_shared<TestService>(routes::build_router(state), runtime.blocking_pool());
  // Read before the acceptor is moved into the serving task, which leaves this one without a
  // socket.
  const uint16_t port = acceptor.local_endpoint().port();
  // The task owns the acceptor, so that it goes with the task when the
  // runtime shuts down, before the io_context.
  auto serving = [&](asio::ip::tcp::acceptor owned) -> asio::awaitable<void> {
    (void)co_await listener::serve_connections(owned, service, allowlist, limits);
  };
  // The coroutine reaches service, allowlist and limits through the lambda's references, so the
  // lambda and these locals must stay alive until the runtime has shut down.
  server::runtime::spawn(io, serving(std::move(acceptor)));

  fmt::print("listening on 127.0.0.1:{}\n", port);
  // Standard output to a pipe is buffered in full, so without the flush a test waiting for the
  // port would not see the line.
  std::fflush(stdout);

  // Until SIGINT, SIGTERM or the end of standard input.
  auto until_stopped = [&]() -> asio::awaitable<void> {
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The descriptor closes what it holds when destroyed; the duplicate keeps standard input
    // itself open.
    asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    std::array<char, 256> sink;
    // What is typed or piped in is thrown away; only the end of input or an error finishes this
    // loop.
    auto read_input = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] =
            co_await input.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
      }
    };
    auto wait_signal = [&]() -> asio::awaitable<void> {
      co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    using namespace asio::experimental::awaitable_operators;
    // The first to finish cancels the other. Both report errors as values, so a closed input
    // counts as a finish rather than as a failure.
    co_await (read_input() || wait_signal());
  };
  runtime.block_on(until_stopped());
  // Called before the locals go away, since tasks still running use the registry, the service and
  // the limits.
  runtime.shutdown();
  return 0;
}
