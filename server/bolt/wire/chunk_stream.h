#pragma once

// Chunk framing over an asynchronous byte stream (a socket, a buffered
// stream over it, or a test stream): reading whole request messages and
// writing chunked messages, as C++20 coroutines on Asio. The framing rules
// themselves are in message_reader.h.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/bolt/wire/message_reader.h"
#include "server/io_error.h"
#include "server/server_error.h"

namespace server::bolt::wire {

// Reads request messages from `Stream` (an Asio AsyncReadStream) through a
// buffer of its own, so the 2-byte chunk sizes cost no read of their own.
// Bytes read past one message stay buffered for the next. One coroutine at a
// time may read; the stream must outlive the reader.
template <typename Stream>
class ChunkReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit ChunkReader(Stream& stream) : stream_(stream) {}

  // The next message, possibly empty (an end marker alone, which callers
  // skip, or a message past kMaxMessageSize or refused room read to its
  // end and dropped: then oversized() or refused()). Fails with
  // ConnectionClosed when the stream ends, inside a message or between two;
  // with Io on any other read error; with Protocol past kMaxSkippedSize.
  // After a failure the reader must not be used again.
  [[nodiscard]] boost::asio::awaitable<ServerResult<std::vector<uint8_t>>> read_message() {
    for (;;) {
      if (begin_ < end_) {
        auto taken = reader_.feed(std::span<const uint8_t>(buffer_.data() + begin_, end_ - begin_));
        if (!taken) co_return std::unexpected(std::move(taken).error());
        begin_ += *taken;
        if (reader_.has_message()) {
          oversized_ = reader_.oversized();
          refused_ = reader_.refused();
          co_return reader_.take_message();
        }
      }
      if (auto filled = co_await refill(); !filled) co_return std::unexpected(std::move(filled).error());
    }
  }

  // The next message when the bytes already buffered complete it, without
  // reading from the stream (requests a client sent together); none when
  // they do not, the bytes of a message begun staying for read_message. As
  // read_message for empty and oversized messages and for Protocol.
  [[nodiscard]] ServerResult<std::optional<std::vector<uint8_t>>> take_buffered() {
    if (begin_ == end_) return std::nullopt;
    auto taken = reader_.feed(std::span<const uint8_t>(buffer_.data() + begin_, end_ - begin_));
    if (!taken) return std::unexpected(std::move(taken).error());
    begin_ += *taken;
    if (!reader_.has_message()) return std::nullopt;
    oversized_ = reader_.oversized();
    refused_ = reader_.refused();
    return reader_.take_message();
  }

  // Fills `out` from the buffer, then from the stream: the fixed-size parts
  // of the handshake, read through the same buffer so that a request sent
  // right behind them stays for read_message. Only between messages. Fails
  // with ConnectionClosed when the stream ends first, with Io on any other
  // read error.
  [[nodiscard]] boost::asio::awaitable<ServerResult<void>> read_exact(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
      if (begin_ < end_) {
        const size_t n = std::min(end_ - begin_, out.size() - filled);
        std::copy_n(buffer_.data() + begin_, n, out.data() + filled);
        begin_ += n;
        filled += n;
        continue;
      }
      if (auto filled = co_await refill(); !filled) co_return std::unexpected(std::move(filled).error());
    }
    co_return ServerResult<void>{};
  }

  // Waits until some bytes are buffered (reads once when none are), without
  // taking a message. Safe to cancel: whatever a read brought stays
  // buffered for read_message, and a read's error (but a cancellation)
  // comes again from every later read.
  [[nodiscard]] boost::asio::awaitable<ServerResult<void>> await_bytes() {
    if (begin_ < end_) co_return ServerResult<void>{};
    co_return co_await refill();
  }
  // The same, its read cut through `slot` rather than by the awaiting
  // coroutine's cancellation (a cut read fails with Io, and loses nothing).
  [[nodiscard]] boost::asio::awaitable<ServerResult<void>> await_bytes(boost::asio::cancellation_slot slot) {
    if (begin_ < end_) co_return ServerResult<void>{};
    co_return co_await refill(slot);
  }

  // Waits for the stream's end past whatever is buffered: what comes
  // meanwhile is kept for read_message, in the buffer's free room (the
  // bytes not yet taken moved to its front). Fails as read_message does
  // once the stream ends or fails; succeeds once the buffer is full, when
  // no further end can be seen. Safe to cancel, as await_bytes.
  [[nodiscard]] boost::asio::awaitable<ServerResult<void>> await_end() {
    for (;;) {
      if (failed_) co_return co_await refill();
      if (begin_ == 0 && end_ == buffer_.size()) co_return ServerResult<void>{};
      std::copy(buffer_.data() + begin_, buffer_.data() + end_, buffer_.data());
      end_ -= begin_;
      begin_ = 0;
      auto [ec, n] =
          co_await stream_.async_read_some(boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      end_ += n;
      if (ec == boost::asio::error::operation_aborted)
        co_return std::unexpected(ServerError(IoError::from_error_code(ec)));
      if (ec) failed_ = ec;
    }
  }

  // The last message read_message gave went past kMaxMessageSize (and was
  // given empty).
  [[nodiscard]] bool oversized() const { return oversized_; }
  // The last message it gave was refused room by its charge (and given
  // empty).
  [[nodiscard]] bool refused() const { return refused_; }

  // MessageReader::set_charge, for the messages still to be read.
  void set_charge(MessageCharge* charge) { reader_.set_charge(charge); }
  // MessageReader::reuse.
  void reuse(std::vector<uint8_t> buffer) { reader_.reuse(std::move(buffer)); }

  // MessageReader::set_strict_limit, for the messages still to be read.
  void set_strict_limit(std::optional<size_t> limit) { reader_.set_strict_limit(limit); }

  // Whether no byte of a message is pending, in the buffer or the reader.
  [[nodiscard]] bool between_messages() const { return begin_ == end_ && reader_.between_messages(); }

 private:
  // Reads what the stream has into the (used up) buffer. Once a read
  // failed, the stream is not read again: a socket whose end one read
  // reported may leave the next read waiting for ever (the reactor waits
  // for a readiness change that never comes).
  // With `slot`, the read is cut through it instead.
  [[nodiscard]] boost::asio::awaitable<ServerResult<void>> refill(
      std::optional<boost::asio::cancellation_slot> slot = std::nullopt) {
    boost::system::error_code ec = failed_;
    size_t n = 0;
    if (!ec) {
      const auto into = boost::asio::buffer(buffer_.data(), buffer_.size());
      if (slot)
        std::tie(ec, n) = co_await stream_.async_read_some(
            into,
            boost::asio::bind_cancellation_slot(*slot, boost::asio::as_tuple(boost::asio::use_awaitable)));
      else
        std::tie(ec, n) =
            co_await stream_.async_read_some(into, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec && ec != boost::asio::error::operation_aborted) failed_ = ec;
    }
    if (ec == boost::asio::error::eof)
      co_return std::unexpected(ServerError(ServerError::ConnectionClosed{}));
    if (ec) co_return std::unexpected(ServerError(IoError::from_error_code(ec)));
    begin_ = 0;
    end_ = n;
    co_return ServerResult<void>{};
  }

  Stream& stream_;
  MessageReader reader_;
  std::array<uint8_t, kBufferSize> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
  bool oversized_ = false;
  bool refused_ = false;
  // The error that ended reading.
  boost::system::error_code failed_;
};

// Offers `bytes` to the stream until it took them all. A write that takes
// nothing fails with Io of kind WriteZero ("write zero"); an error fails with
// Io at once, without a retry.
template <typename Stream>
[[nodiscard]] boost::asio::awaitable<ServerResult<void>> write_all(Stream& stream,
                                                                   std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await stream.async_write_some(boost::asio::buffer(bytes.data(), bytes.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ServerError(IoError::from_error_code(ec)));
    if (n == 0)
      co_return std::unexpected(ServerError(IoError::custom(IoError::Kind::WriteZero, "write zero")));
    bytes = bytes.subspan(n);
  }
  co_return ServerResult<void>{};
}

// Writes one encoded message as chunks and the end marker, the payloads
// straight from `message` (which must stay valid until completion). Does not
// flush a buffered writer: the caller does, once per request.
template <typename Stream>
[[nodiscard]] boost::asio::awaitable<ServerResult<void>> write_chunked(Stream& writer,
                                                                       std::span<const uint8_t> message) {
  size_t offset = 0;
  while (offset < message.size()) {
    const size_t chunk = std::min(message.size() - offset, kMaxChunkSize);
    const std::array<uint8_t, 2> size{static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
    if (auto r = co_await write_all(writer, size); !r) co_return r;
    if (auto r = co_await write_all(writer, message.subspan(offset, chunk)); !r) co_return r;
    offset += chunk;
  }
  static constexpr std::array<uint8_t, 2> kEnd{0, 0};
  co_return co_await write_all(writer, kEnd);
}

}  // namespace server::bolt::wire
