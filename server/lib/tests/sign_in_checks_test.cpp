#include "server/lib/sign_in_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::lib::tests::sign_in_checks_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Turns go `at_once` at a time, the addresses taking turns and each
// address's waiters in the order they came; a waiter that gives up (its
// client went) leaves the line without taking a turn or keeping one from
// those after it.
TEST(SignInChecks, AddressesTakeTurnsAndAWaiterThatLeavesTakesNone) {
  asio::io_context io;
  const auto checks = std::make_shared<SignInChecks>(1);
  std::vector<std::string> order;
  std::map<std::string, std::optional<SignInChecks::Turn>> turns;
  const auto ask = [&](std::string who) {
    asio::co_spawn(
        io,
        [&, who]() -> asio::awaitable<void> {
          auto turn = co_await checks->turn(who.substr(0, 1));
          if (!turn) co_return;
          order.push_back(who);
          turns[who] = std::move(turn);
        },
        asio::detached);
  };
  const auto leaves = [&](std::string who) {
    asio::co_spawn(
        io,
        [&, who]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer gone(io, 20ms);
          auto first = co_await (checks->turn(who.substr(0, 1)) ||
                                 gone.async_wait(asio::as_tuple(asio::use_awaitable)));
          if (first.index() == 0 && std::get<0>(first)) order.push_back(who);
        },
        asio::detached);
  };
  // Runs what is ready, for at most `limit`.
  const auto run = [&](std::chrono::milliseconds limit) {
    io.restart();
    io.run_for(limit);
  };
  // One address asks for many before another asks once.
  for (const char* who : {"a1", "a2", "a3", "a4"}) ask(who);
  leaves("b0");
  ask("b1");
  ask("c1");
  run(100ms);
  EXPECT_EQ(order, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(checks->waiting(), 5u);
  for (const char* done : {"a1", "a2", "b1", "c1", "a3"}) {
    turns.erase(done);
    run(20ms);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "a4"}));
  turns.clear();
  run(10ms);
  // All turns free again: one at once.
  ask("d1");
  run(10ms);
  EXPECT_EQ(order.back(), "d1");
  EXPECT_EQ(checks->waiting(), 0u);
  turns.clear();
  run(10ms);
}

}  // namespace
}  // namespace server::lib::tests::sign_in_checks_test
