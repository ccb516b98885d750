#include "server/http/websocket/web_socket.h"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/util/assert.h"
#include "server/http/linger.h"

namespace server::http::websocket {

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

}  // namespace

WebSocket::WebSocket(asio::ip::tcp::socket socket, std::string buffered, Limits limits,
                     std::chrono::milliseconds send_timeout)
    : stream_(std::move(socket)), reader_(limits), read_buffer_(kReadBuffer), send_timeout_(send_timeout) {
  reader_.feed(buffered);
}

asio::awaitable<std::optional<Event>> WebSocket::read() {
  while (open_) {
    auto event = held_ ? std::move(*std::exchange(held_, std::nullopt)) : reader_.next();
    if (!event) {
      co_await close(event.error().close_code, event.error().reason);
      co_return std::nullopt;
    }
    if (!*event) {
      // Waiting for the client has no time limit: a console may sit idle.
      stream_.expires_never();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(read_buffer_), as_tuple(use_awaitable));
      if (ec) {
        open_ = false;
        stream_.close();
        co_return std::nullopt;
      }
      reader_.feed(std::string_view(read_buffer_.data(), n));
      continue;
    }
    Event& got = **event;
    switch (got.opcode) {
      case Opcode::Ping:
        if (!co_await send_frame(Opcode::Pong, got.payload)) co_return std::nullopt;
        continue;
      case Opcode::Pong:
        continue;
      case Opcode::Close:
        // Echo the client's code; a Close without one is answered without.
        co_await close(got.close_code, {});
        co_return std::nullopt;
      case Opcode::Text:
      case Opcode::Binary:
        co_return std::move(got);
      case Opcode::Continuation:
        break;
    }
    VERIFY_NOT_REACHED();
  }
  co_return std::nullopt;
}

asio::awaitable<bool> WebSocket::client_gone() {
  while (open_ && !held_) {
    auto event = reader_.next();
    if (!event || *event) {
      held_ = std::move(event);
      break;
    }
    auto [ec, n] =
        co_await stream_.socket().async_read_some(asio::buffer(read_buffer_), as_tuple(use_awaitable));
    reader_.feed(std::string_view(read_buffer_.data(), n));
    // The end of the stream is seen again by read(), which closes.
    if (ec) co_return ec != asio::error::operation_aborted;
  }
  co_return held_&&* held_ && (**held_)->opcode == Opcode::Close;
}

asio::awaitable<bool> WebSocket::send_text(std::string_view text) {
  co_return co_await send_frame(Opcode::Text, text);
}

asio::awaitable<bool> WebSocket::send_frame(Opcode opcode, std::string_view payload) {
  if (!open_) co_return false;
  const std::string head = frame_head(opcode, payload.size());
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(payload)};
  stream_.expires_after(send_timeout_);
  auto [ec, n] = co_await asio::async_write(stream_, pieces, as_tuple(use_awaitable));
  if (ec) {
    open_ = false;
    stream_.close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> WebSocket::close(uint16_t code, std::string_view reason) {
  if (!open_) co_return;
  std::string payload;
  if (code != 0) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    // A control frame holds at most 125 bytes.
    payload.append(reason.substr(0, 123));
  }
  // The connection ends with the client's own close, not a reset that could
  // discard the Close frame before the client reads it.
  if (co_await send_frame(Opcode::Close, payload)) co_await linger(stream_);
  open_ = false;
  stream_.close();
}

}  // namespace server::http::websocket
