#pragma once

// A server-side WebSocket over a TCP connection whose handshake has been
// answered already (the HTTP exchange was the handshake): messages read
// through the FrameReader, text messages sent as single unmasked frames.
//
// The protocol's own duties are done here, inside read(): a Ping is
// answered with a Pong of the same data, a Pong is dropped, a Close is
// answered with a Close of the same code and the connection is shut down,
// and a frame the FrameReader refuses is answered with a Close carrying its
// code before the connection is shut down. The caller sees only whole
// messages, or the end.
//
// One coroutine uses a WebSocket at a time (reads and sends are never in
// flight together); it runs on the connection's strand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/http/websocket/frame_reader.h"

namespace server::http::websocket {

// The size of each read from the socket.
inline constexpr size_t kReadBuffer = 131'072;
// The longest wait for the client to take one frame the server sends. A
// client that reads nothing ends its own session and no one else's.
inline constexpr std::chrono::milliseconds kSendTimeout{60'000};

class WebSocket {
 public:
  // `buffered` holds bytes the HTTP layer read past the request head: the
  // first frames, when the client sent them without waiting.
  WebSocket(boost::asio::ip::tcp::socket socket, std::string buffered, Limits limits = {},
            std::chrono::milliseconds send_timeout = kSendTimeout);

  // The next text or binary message; none once the connection has ended (a
  // Close, a refused frame, the end of the stream, a read error), after
  // which the connection is closed.
  [[nodiscard]] boost::asio::awaitable<std::optional<Event>> read();
  // Sends `text` as one text message. False when it could not be sent in
  // time or at all; the connection is then closed.
  [[nodiscard]] boost::asio::awaitable<bool> send_text(std::string_view text);

  // Watches the client while the caller works on its last message: reads on
  // without answering anything, keeping what arrives for read(). True once
  // the client is gone (the connection ended, or it sent a Close, which the
  // next read() answers); false once something else arrived first (a
  // message, a ping, a frame read() refuses), which waits for read().
  // Cancelling it loses nothing.
  [[nodiscard]] boost::asio::awaitable<bool> client_gone();

  [[nodiscard]] bool is_open() const { return open_; }

 private:
  boost::asio::awaitable<bool> send_frame(Opcode opcode, std::string_view payload);
  // Sends a Close (with `code` unless it is 0) when the connection still
  // takes one, then shuts the connection down.
  boost::asio::awaitable<void> close(uint16_t code, std::string_view reason);

  boost::beast::tcp_stream stream_;
  FrameReader reader_;
  // What client_gone took from the reader and read() has not yet.
  std::optional<std::expected<std::optional<Event>, Failure>> held_;
  std::vector<char> read_buffer_;
  std::chrono::milliseconds send_timeout_;
  bool open_ = true;
};

}  // namespace server::http::websocket
