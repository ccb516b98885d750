// startup::run in this process with an HTTP server of the test's own: the
// HTTP listener is bound, its key settled, its lines on the banner, its task
// started and cancelled at shutdown; a failing HTTP step releases the Bolt
// listener bound before it. With the real Bolt sessions and a small
// blocking pool: write transactions outnumbering its threads all commit.

#include "server/startup/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/memory_accounting.h"
#include "core/tests/temp_dir.h"
#include "cypher/frame/cancel_token.h"
#include "server/bolt/session/map_request.h"
#include "server/bolt/wire/structures.h"
#include "server/lib/admission.h"
#include "server/startup/server_main.h"
#include "server/tests/raw_client.h"

namespace server::startup::tests::run_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bolt::wire::BoltMap;
using bolt::wire::BoltValue;
using ::testing::HasSubstr;
using testing_support::Bytes;
using testing_support::RawClient;
using namespace std::chrono_literals;

// A port nothing listens on at the moment.
uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

struct HttpSeen {
  std::atomic<bool> cancelled{false};
  std::string api_key;
  std::optional<std::string> api_base;
};

// Answers "hi" to each connection, until cancelled.
asio::awaitable<void> tiny_http(tcp::acceptor acceptor, http::listener::HttpStartup startup, HttpSeen& seen) {
  seen.api_key = startup.api_key;
  seen.api_base = startup.api_base;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      seen.cancelled = ec == asio::error::operation_aborted;
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer("hi", 2), asio::as_tuple(asio::use_awaitable));
  }
}

class RunTest : public ::testing::Test {
 protected:
  // run() sets the process's memory limit, and its shutdown stops every
  // query and admits no more work: the tests after these run in the same
  // process.
  void TearDown() override {
    core::set_memory_limit(0);
    cypher::frame::allow_all_queries();
    lib::admission().reopen();
  }

  // Runs the server with these arguments on a thread of its own.
  void start(std::vector<std::string> args,
             bolt::listener::SessionFactory sessions = bolt::listener::unavailable_session_factory()) {
    args.insert(args.begin(), "skelvorn");
    std::vector<std::string_view> views(args.begin(), args.end());
    auto cli = config::parse_cli(views);
    ASSERT_TRUE(cli);
    context_ = RunContext{.runtime = &runtime_,
                          .environment = &env_,
                          .fs = &core::storage::FileSystem::platform(),
                          .sessions = std::move(sessions),
                          .serve_http =
                              [this](tcp::acceptor a, http::listener::HttpStartup s) {
                                return tiny_http(std::move(a), std::move(s), http_);
                              },
                          .print =
                              [this](std::string_view text) {
                                const std::lock_guard lock(mutex_);
                                printed_ += text;
                              },
                          .default_config_file = dir_.file("none.toml")};
    running_ = std::async(std::launch::async, [this, cli = std::move(*cli)]() mutable {
      return runtime_.block_on(run(std::move(cli), std::move(context_)));
    });
  }

  std::string printed() {
    const std::lock_guard lock(mutex_);
    return printed_;
  }
  // The banner, once printed.
  std::string banner() {
    for (int i = 0; i < 3000 && printed().find("Run with --help") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    return printed();
  }

  core::testing_support::TempDir dir_;
  config::Environment env_{{}};
  runtime::Runtime runtime_{runtime::Runtime::Options{
      .io_threads = 2, .max_blocking_threads = 4, .blocking_stack_size = size_t{1} << 20}};
  RunContext context_;
  HttpSeen http_;
  std::mutex mutex_;
  std::string printed_;
  std::future<std::expected<void, RunError>> running_;
};

TEST_F(RunTest, TheHttpListenerIsBoundServedAndCancelled) {
  start({"--listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0", "--data", dir_.file("db"), "--api-base",
         "http://127.0.0.1:9/"});
  const std::string text = banner();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(text, port, std::regex("HTTP\\x1b\\[0m       127\\.0\\.0\\.1:([0-9]+) ")))
      << text;
  std::smatch key;
  ASSERT_TRUE(std::regex_search(text, key, std::regex("API key\\x1b\\[0m    \\x1b\\[33m(skv_[0-9a-f]{32})")));
  EXPECT_THAT(text, HasSubstr("Studio\x1b[0m     \x1b[36mhttp://127.0.0.1:" + port[1].str()));
  RawClient client(static_cast<uint16_t>(std::stoi(port[1])));
  EXPECT_EQ(client.read_exact(2), (Bytes{'h', 'i'}));
  EXPECT_EQ(http_.api_key, key[1].str());
  EXPECT_EQ(http_.api_base, "http://127.0.0.1:9/");
  std::raise(SIGTERM);
  ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running_.get());
  for (int i = 0; i < 500 && !http_.cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(http_.cancelled);
}

TEST_F(RunTest, AFailingHttpStepReleasesTheBoltListener) {
  const uint16_t bolt = free_port();
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string http = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  start({"--listen", "127.0.0.1:" + std::to_string(bolt), "--http-listen", http, "--data", dir_.file("db")});
  ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
  const auto outcome = running_.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Address already in use (os error 98)");
  // The Bolt port is free again.
  tcp::acceptor again(io);
  boost::system::error_code ec;
  again.open(tcp::v4(), ec);
  again.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bolt), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_THAT(printed(), ::testing::IsEmpty());
}

TEST_F(RunTest, AConfiguredApiKeyMustCarryThePrefix) {
  start({"--listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0", "--api-key", "secret", "--data",
         dir_.file("db")});
  ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running_.get().error().message, "API key must start with 'skv_' prefix");
}

// Explicit write transactions at once, three times as many as the blocking
// pool has threads. Those waiting for the writer sleep without holding a
// thread, so the holder's PULL and COMMIT get one: every transaction
// commits, none is refused after its wait (which runs far longer than all
// of them together take).
TEST_F(RunTest, WriteTransactionsOutnumberingThePoolAllCommit) {
  start({"--listen", "127.0.0.1:0", "--http-listen", "off", "--data", dir_.file("db")}, bolt_sessions());
  const std::string text = banner();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(text, port, std::regex("bolt://127\\.0\\.0\\.1:([0-9]+)"))) << text;
  constexpr int kClients = 12;
  std::latch begun(kClients);
  std::vector<std::string> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      RawClient c(static_cast<uint16_t>(std::stoi(port[1])));
      // The tag of each answer, the failure's code where there is one.
      const auto ask = [&](uint8_t tag, std::vector<BoltValue> fields) -> std::string {
        if (!c.send_message(BoltValue::structure(tag, std::move(fields)))) return "unsent";
        const auto answer = c.read_message(120s);
        if (!answer || answer->as_structure() == nullptr) return "no answer";
        const auto& s = *answer->as_structure();
        if (s.tag == bolt::wire::kSuccessTag) return "ok";
        const BoltMap* meta = s.fields.empty() ? nullptr : s.fields[0].as_map();
        if (meta != nullptr)
          for (const auto& [key, value] : *meta)
            if (key == "code" && value.as_string() != nullptr) return *value.as_string();
        return "failure";
      };
      std::string outcome = c.handshake_5_8() ? "ok" : "no handshake";
      for (auto [tag, fields] :
           {std::pair{bolt::session::kHelloTag, std::vector<BoltValue>{BoltMap{{"user_agent", "t/1"}}}},
            std::pair{bolt::session::kLogonTag, std::vector<BoltValue>{BoltMap{}}},
            std::pair{bolt::session::kBeginTag, std::vector<BoltValue>{BoltMap{}}}})
        if (outcome == "ok") outcome = ask(tag, std::move(fields));
      begun.count_down();
      begun.wait();
      if (outcome == "ok")
        outcome =
            ask(bolt::session::kRunTag, {"CREATE (:Burst {i: $i})", BoltMap{{"i", int64_t{i}}}, BoltMap{}});
      if (outcome == "ok") outcome = ask(bolt::session::kPullTag, {BoltMap{{"n", int64_t{-1}}}});
      if (outcome == "ok") outcome = ask(bolt::session::kCommitTag, {});
      outcomes[static_cast<size_t>(i)] = outcome;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kClients, "ok"));
  std::raise(SIGTERM);
  ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running_.get());
}

}  // namespace
}  // namespace server::startup::tests::run_test
