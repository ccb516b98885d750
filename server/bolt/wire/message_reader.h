#pragma once

// The read side of Bolt's chunk framing, as a decoder that is fed bytes: a
// message is a run of chunks (a 2-byte big-endian size, 1 to 65,535, and that
// many bytes) closed by a chunk of size 0. It does no I/O, so the same code
// serves a socket (chunk_stream.h) and tests that feed bytes one at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/server_error.h"

namespace server::bolt::wire {

// The largest request: the sum of its chunks' payloads; exactly this is fine.
inline constexpr size_t kMaxMessageSize = 16'777'216;
// The largest chunk payload: 0 in the size field ends a message.
inline constexpr size_t kMaxChunkSize = 65'535;
// How much of a message past kMaxMessageSize is read and thrown away so that
// the client can be answered; a longer one ends the connection.
inline constexpr size_t kMaxSkippedSize = size_t{1} << 30;

class MessageReader {
 public:
  // Takes bytes from the front of `input` up to the end of one message, or
  // all of them when the message is not complete yet, and returns how many it
  // took; bytes after a complete message are left for the next call. A chunk
  // size that would take the message past kMaxMessageSize turns the rest of
  // the message into bytes read and dropped up to its end marker, so that
  // the request can be refused and the connection kept (oversized()). Fails
  // with Protocol "message exceeds maximum size of 16777216 bytes" only when
  // the message goes on past kMaxSkippedSize; the reader is then unusable.
  // Must not be called while has_message().
  [[nodiscard]] ServerResult<size_t> feed(std::span<const uint8_t> input);

  // A complete message waits in take_message(). An end marker without chunks
  // before it makes an empty message, which the caller may skip.
  [[nodiscard]] bool has_message() const { return state_ == State::Done; }
  // The waiting message went past kMaxMessageSize: its bytes are gone and
  // take_message() gives an empty one.
  [[nodiscard]] bool oversized() const { return state_ == State::Done && skipped_ > 0; }
  // A limit of the connection's state (before sign-in): from the next
  // message on, one that would go past `limit` is not skipped but fails
  // feed with Protocol "message before sign-in exceeds {} bytes". None: only
  // kMaxMessageSize. Only between messages.
  void set_strict_limit(std::optional<size_t> limit) { strict_limit_ = limit; }
  // Moves out the complete message and starts the next.
  [[nodiscard]] std::vector<uint8_t> take_message();
  // No byte of the next message has arrived yet: a stream that ends here ends
  // between messages.
  [[nodiscard]] bool between_messages() const {
    return state_ == State::SizeHigh && message_.empty() && skipped_ == 0;
  }

 private:
  enum class State : uint8_t { SizeHigh, SizeLow, Payload, Done };

  State state_ = State::SizeHigh;
  uint8_t size_high_ = 0;
  size_t chunk_left_ = 0;
  // Bytes of the message dropped past the limit (0 while within it).
  size_t skipped_ = 0;
  std::optional<size_t> strict_limit_;
  std::vector<uint8_t> message_;
};

// Appends `message` framed as chunks: every chunk but the last full, then the
// end marker; an empty message is the end marker alone.
void append_chunked(std::vector<uint8_t>& out, std::span<const uint8_t> message);

}  // namespace server::bolt::wire
