#pragma once

// The Bolt side of slowing failed sign-ins (lib/sign_in_pace.h): the
// connection's socket whose next write waits.
//
// Threads: a PacedSocket is used on its connection's strand; pace() and
// what closer() returns from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/lib/sign_in_pace.h"

namespace server::bolt::listener {

using lib::SignInPaces;

// A connection's socket as the Bolt connection loop uses it, whose next
// write first waits the time that pace() asked for (the answer to a failed
// sign-in).
class PacedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit PacedSocket(boost::asio::ip::tcp::socket socket)
      : socket_(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))),
        timer_(socket_->get_executor()),
        wait_(std::make_shared<std::atomic<int64_t>>(0)) {}

  [[nodiscard]] executor_type get_executor() { return socket_->get_executor(); }

  // What closes the connection from any thread: on its strand, if the
  // socket is still there, `before` runs and the socket is shut down both
  // ways (the loop's read then ends).
  [[nodiscard]] std::function<void()> closer(std::function<void()> before) const {
    return [socket = std::weak_ptr<boost::asio::ip::tcp::socket>(socket_), executor = socket_->get_executor(),
            before = std::move(before)] {
      boost::asio::post(executor, [socket, before] {
        const auto s = socket.lock();
        if (!s) return;
        before();
        boost::system::error_code ignored;
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      });
    };
  }

  // How the session asks for the wait: the next write waits `wait`.
  [[nodiscard]] std::shared_ptr<std::atomic<int64_t>> pace() const { return wait_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, buffers, step = Step::Start](auto& self, boost::system::error_code ec = {},
                                            size_t written = 0) mutable {
          if (step == Step::Start) {
            const int64_t wait = wait_->exchange(0);
            if (wait > 0) {
              step = Step::Waited;
              timer_.expires_after(std::chrono::milliseconds(wait));
              timer_.async_wait(std::move(self));
              return;
            }
            step = Step::Waited;
          }
          if (step == Step::Waited) {
            step = Step::Written;
            socket_->async_write_some(buffers, std::move(self));
            return;
          }
          self.complete(ec, written);
        },
        token, *socket_);
  }

 private:
  enum class Step : uint8_t { Start, Waited, Written };

  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<std::atomic<int64_t>> wait_;  // milliseconds
};

}  // namespace server::bolt::listener
