#pragma once

// A Bolt client of our own for tests: a blocking TCP socket to 127.0.0.1
// with every wait bounded, raw bytes in and out, and the few Bolt helpers
// the tests need (handshake, chunked messages).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/bolt/wire/bolt_value.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/encode.h"
#include "server/bolt/wire/message_reader.h"

namespace server::testing_support {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr std::array<uint8_t, 4> kMagic{0x60, 0x60, 0xB0, 0x17};

// Four proposals as sent: 00 00 minor major each, then zeros.
inline std::array<uint8_t, 16> proposals(std::initializer_list<std::array<uint8_t, 4>> list) {
  std::array<uint8_t, 16> out{};
  size_t at = 0;
  for (const auto& p : list)
    for (uint8_t b : p) out[at++] = b;
  return out;
}

class RawClient {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when given
  // (127.0.0.2 and up); fd() is -1 when that failed.
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Takes over a connected socket.
  [[nodiscard]] static RawClient adopt(int fd) {
    RawClient client;
    client.fd_ = fd;
    return client;
  }
  ~RawClient() { close(); }
  RawClient(RawClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), at_(other.at_) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  // The client's own port (0 when unknown).
  [[nodiscard]] uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends everything (false when the peer is gone).
  bool send(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  // Exactly n bytes, or none when the stream ends or the time is up first.
  std::optional<Bytes> read_exact(size_t n, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffered() < n)
      if (!fill(deadline)) return std::nullopt;
    Bytes out(buffer_.begin() + static_cast<ptrdiff_t>(at_),
              buffer_.begin() + static_cast<ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

  enum class End { Closed, Data, StillOpen };
  // What happens within `limit`: the server closes (Closed; any bytes that
  // came first are in *received), bytes arrive and the connection stays
  // (Data), or nothing at all (StillOpen).
  End watch(std::chrono::milliseconds limit, Bytes* received = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool data = buffered() > 0;
    for (;;) {
      if (received != nullptr)
        received->insert(received->end(), buffer_.begin() + static_cast<ptrdiff_t>(at_), buffer_.end());
      buffer_.clear();
      at_ = 0;
      if (!wait_readable(deadline)) return data ? End::Data : End::StillOpen;
      if (!fill(deadline)) return End::Closed;
      data = true;
    }
  }

  // Sends the magic and the proposals and reads the 4-byte answer.
  std::optional<Bytes> handshake(const std::array<uint8_t, 16>& offered) {
    Bytes hello(kMagic.begin(), kMagic.end());
    hello.insert(hello.end(), offered.begin(), offered.end());
    if (!send(hello)) return std::nullopt;
    return read_exact(4);
  }
  // Bolt 5.8, and whether the server chose it.
  bool handshake_5_8() {
    const auto reply = handshake(proposals({{0, 0, 8, 5}}));
    return reply == Bytes{0, 0, 8, 5};
  }

  bool send_message(const bolt::wire::BoltValue& value) {
    Bytes encoded;
    bolt::wire::encode_value(encoded, value);
    Bytes framed;
    bolt::wire::append_chunked(framed, encoded);
    return send(framed);
  }

  // The next message, decoded; none when the stream ends or the time is up.
  std::optional<bolt::wire::BoltValue> read_message(std::chrono::milliseconds limit = 20s) {
    bolt::wire::MessageReader reader;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reader.has_message()) {
      if (buffered() == 0 && !fill(deadline)) return std::nullopt;
      auto taken = reader.feed(std::span<const uint8_t>(buffer_.data() + at_, buffered()));
      if (!taken) return std::nullopt;
      at_ += *taken;
    }
    const Bytes message = reader.take_message();
    size_t position = 0;
    auto value = bolt::wire::decode_value(message, position);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

 private:
  RawClient() = default;

  [[nodiscard]] size_t buffered() const { return buffer_.size() - at_; }

  // Appends what the socket has (waiting for it); false when it ended or
  // the time is up.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (!wait_readable(deadline)) return false;
    uint8_t chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    if (at_ == buffer_.size()) {
      buffer_.clear();
      at_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + got);
    return true;
  }

  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc == 0) return false;
    }
  }

  int fd_ = -1;
  Bytes buffer_;
  size_t at_ = 0;
};

}  // namespace server::testing_support
