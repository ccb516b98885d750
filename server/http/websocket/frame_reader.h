#pragma once

// The read side of the WebSocket protocol on the server (RFC 6455), as a
// decoder that is fed bytes: frames are checked, unmasked and assembled into
// messages; control frames come out between the fragments of a message as
// they arrive. It does no I/O, so the same code serves a socket
// (web_socket.h) and tests that feed bytes one at a time.
//
// What it refuses, each a failure with the close code the server sends
// before it drops the connection:
// - 1002 (protocol error): a reserved bit set (no extension is negotiated),
//   an unknown opcode, a frame from the client without a mask, a control
//   frame that is fragmented or longer than 125 bytes, a continuation
//   without a message to continue, a new message before the last one ended,
//   a 64-bit length with its top bit set, a close frame whose payload is one
//   byte long or holds a code no endpoint may send.
// - 1007 (invalid payload): a text message, or a close reason, that is not
//   well-formed UTF-8.
// - 1009 (too big): a frame longer than the frame limit, or a message whose
//   fragments together pass the message limit. Both are judged from the
//   frame head, before its payload is waited for.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server::http::websocket {

enum class Opcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes the server sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// The largest frame and message a client may send, and the size of each
// read from the socket. They are fixed: no setting changes them.
struct Limits {
  uint64_t max_frame = 16'777'216;
  uint64_t max_message = 67'108'864;
};

// One thing the client sent: a whole text or binary message, or a control
// frame. A Close without a code has `close_code` 0.
struct Event {
  Opcode opcode = Opcode::Text;
  std::string payload;  // the message, the ping or pong data, the close reason
  uint16_t close_code = 0;
};

struct Failure {
  uint16_t close_code = kCloseProtocolError;
  std::string reason;  // lower case, for the close frame and the log
};

class FrameReader {
 public:
  explicit FrameReader(Limits limits = {}) : limits_(limits) {}

  // Adds bytes that arrived from the client.
  void feed(std::string_view bytes);
  // The next complete event, none while more bytes are needed, or the
  // failure that ends the connection; after a failure the reader is
  // unusable.
  [[nodiscard]] std::expected<std::optional<Event>, Failure> next();
  // Bytes held that no event has used yet (a frame in progress).
  [[nodiscard]] size_t buffered() const { return input_.size() - position_; }

 private:
  Limits limits_;
  std::string input_;
  size_t position_ = 0;
  // The message being assembled from its fragments, and its kind.
  std::optional<Opcode> message_kind_;
  std::string message_;
};

// Whether `code` may stand in a close frame a client sends.
[[nodiscard]] bool is_valid_close_code(uint16_t code);

// The head of a frame the server sends: final, unmasked.
[[nodiscard]] std::string frame_head(Opcode opcode, uint64_t payload_length);

}  // namespace server::http::websocket
