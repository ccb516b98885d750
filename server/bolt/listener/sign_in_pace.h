#pragma once

// The Bolt side of slowing failed sign-ins (lib/sign_in_pace.h): the
// connection's socket whose next write waits.
//
// Threads: a PacedSocket is used on its connection's strand; pace(), what
// closer() returns and a Sender from any thread.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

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

  // Sends on the connection beside the strand's reads: send_now from any
  // thread, the rest on the strand. It keeps the socket open while it is
  // held, so that a send never meets a descriptor closed and given to
  // another file meanwhile. Its writes are never paced: it serves signed-in
  // clients only.
  class Sender {
   public:
    // What the socket takes of `bytes` at once, without waiting: the
    // number of bytes sent, 0 when it takes none or fails. Only while no
    // other write is under way; a read may be.
    [[nodiscard]] size_t send_now(std::span<const uint8_t> bytes) const {
      if (bytes.empty()) return 0;
      const ssize_t sent =
          ::send(socket_->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return sent > 0 ? static_cast<size_t>(sent) : 0;
    }
    // On the strand: writes all of `bytes` (kept valid until done), then
    // done(error, written).
    template <typename Handler>
    void async_write(std::span<const uint8_t> bytes, Handler done) const {
      boost::asio::async_write(*socket_, boost::asio::buffer(bytes.data(), bytes.size()), std::move(done));
    }
    // On the strand: ends a write under way (it completes with an error).
    void cancel() const {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
    }

   private:
    friend class PacedSocket;
    explicit Sender(std::shared_ptr<boost::asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}

    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  };
  [[nodiscard]] Sender sender() const { return Sender(socket_); }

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
