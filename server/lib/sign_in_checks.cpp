#include "server/lib/sign_in_checks.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::lib {

struct SignInChecks::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 1) {}
  // Told once the turn is given (room for it: the teller never waits).
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Under the lock.
  bool given = false;
};

// A waiter's place in its address's line, left when its coroutine ends
// without taking the turn (cancelled, or destroyed at a waiting point): a
// turn given meanwhile goes on to the next.
class SignInChecks::Place {
 public:
  Place(std::shared_ptr<SignInChecks> checks, std::string address, std::shared_ptr<Waiter> waiter)
      : checks_(std::move(checks)), address_(std::move(address)), waiter_(std::move(waiter)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (taken) return;
    std::shared_ptr<Waiter> next;
    {
      const std::scoped_lock lock(checks_->mutex_);
      if (waiter_->given) {
        next = checks_->pass_on();
      } else {
        const auto line = checks_->waiting_.find(address_);
        std::erase(line->second, waiter_);
        if (line->second.empty()) {
          checks_->waiting_.erase(line);
          std::erase(checks_->rotation_, address_);
        }
      }
    }
    if (next) (void)next->wake.try_send(boost::system::error_code{});
  }
  bool taken = false;

 private:
  std::shared_ptr<SignInChecks> checks_;
  std::string address_;
  std::shared_ptr<Waiter> waiter_;
};

SignInChecks::SignInChecks(size_t at_once) : free_(std::max<size_t>(at_once, 1)) {}

SignInChecks::Turn::~Turn() {
  if (!checks_) return;
  std::shared_ptr<Waiter> next;
  {
    const std::scoped_lock lock(checks_->mutex_);
    next = checks_->pass_on();
  }
  // Woken outside the lock: the waiter may resume on this thread.
  if (next) (void)next->wake.try_send(boost::system::error_code{});
}

std::shared_ptr<SignInChecks::Waiter> SignInChecks::pass_on() {
  if (rotation_.empty()) {
    ++free_;
    return nullptr;
  }
  std::string address = std::move(rotation_.front());
  rotation_.pop_front();
  const auto line = waiting_.find(address);
  std::shared_ptr<Waiter> next = std::move(line->second.front());
  line->second.pop_front();
  if (line->second.empty())
    waiting_.erase(line);
  else
    rotation_.push_back(std::move(address));
  next->given = true;
  return next;
}

boost::asio::awaitable<std::optional<SignInChecks::Turn>> SignInChecks::turn(std::string address) {
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  {
    const std::scoped_lock lock(mutex_);
    if (free_ > 0 && rotation_.empty()) {
      --free_;
      waiter.reset();
    } else {
      auto& line = waiting_[address];
      if (line.empty()) rotation_.push_back(address);
      line.push_back(waiter);
    }
  }
  if (!waiter) co_return Turn(shared_from_this());
  Place place(shared_from_this(), std::move(address), waiter);
  (void)co_await waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  {
    // Given as the wait was cancelled, it is still this waiter's to give back.
    const std::scoped_lock lock(mutex_);
    place.taken = waiter->given;
  }
  if (!place.taken) co_return std::nullopt;
  co_return Turn(shared_from_this());
}

size_t SignInChecks::waiting() const {
  const std::scoped_lock lock(mutex_);
  size_t n = 0;
  for (const auto& [address, line] : waiting_) n += line.size();
  return n;
}

size_t sign_in_checks_at_once() { return std::max<size_t>(std::thread::hardware_concurrency(), 1); }

}  // namespace server::lib
