#pragma once

// The password checks of sign-ins, a few at a time, the client addresses
// taking turns. A check hashes the password (bcrypt: a core for about a
// quarter of a second), and clients can ask for checks as fast as they
// connect: run all at once, those of clients long gone took every core,
// and a client's own check waited behind them for longer than it would
// wait for its answer. Here a check waits its turn without a thread, one
// whose client goes meanwhile leaves the line unchecked, and a free turn
// goes to the address that waited longest for one: an address with many
// checks waiting delays another's by one check of its own at most.
//
// Threads: any.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace server::lib {

class SignInChecks : public std::enable_shared_from_this<SignInChecks> {
 public:
  // At most `at_once` checks run together (at least one).
  explicit SignInChecks(size_t at_once);

  // A check's turn, given back when it goes.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<SignInChecks> checks) : checks_(std::move(checks)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    std::shared_ptr<SignInChecks> checks_;  // null once moved from
  };

  // Waits for a turn of a client of `address`; none when the wait was
  // cancelled (its client went). The coroutine's executor is woken.
  [[nodiscard]] boost::asio::awaitable<std::optional<Turn>> turn(std::string address);

  // Checks waiting for a turn (for tests).
  [[nodiscard]] size_t waiting() const;

 private:
  struct Waiter;
  class Place;
  // A turn given back goes to the next address's first waiter, returned
  // to be woken outside the lock; none: the turn is free. Under the lock.
  [[nodiscard]] std::shared_ptr<Waiter> pass_on();

  mutable std::mutex mutex_;
  size_t free_;
  // The waiters of each address in the order they came, and the addresses
  // with waiters, the next to have a turn first.
  std::map<std::string, std::deque<std::shared_ptr<Waiter>>> waiting_;
  std::deque<std::string> rotation_;
};

// One turn at a time for each core of the machine.
[[nodiscard]] size_t sign_in_checks_at_once();

}  // namespace server::lib
