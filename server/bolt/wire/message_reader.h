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
// A message's buffer is charged once it takes more than this; the small
// ones every request sends are not.
inline constexpr size_t kUnchargedMessageBytes = 65'536;
// The largest buffer a reader keeps between messages: an idle connection
// holds no more than this.
inline constexpr size_t kKeptBufferBytes = 1'024;

// What the buffer of a message being read is charged to, so that the
// messages of many connections cannot together take more memory than the
// server may use.
class MessageCharge {
 public:
  virtual ~MessageCharge() = default;
  // The buffer is about to hold `total` bytes in all (more or fewer than
  // it held); an error refuses the growth and leaves what was held.
  [[nodiscard]] virtual ServerResult<void> hold_message(uint64_t total) = 0;
};

class MessageReader {
 public:
  // Takes bytes from the front of `input` up to the end of one message, or
  // all of them when the message is not complete yet, and returns how many it
  // took; bytes after a complete message are left for the next call. A chunk
  // size that would take the message past kMaxMessageSize turns the rest of
  // the message into bytes read and dropped up to its end marker, so that
  // the request can be refused and the connection kept (oversized()); so
  // does a charge that refuses the message's buffer room to grow
  // (refused()). Fails
  // with Protocol "message exceeds maximum size of 16777216 bytes" only when
  // the message goes on past kMaxSkippedSize; the reader is then unusable.
  // Must not be called while has_message().
  [[nodiscard]] ServerResult<size_t> feed(std::span<const uint8_t> input);

  // A complete message waits in take_message(). An end marker without chunks
  // before it makes an empty message, which the caller may skip.
  [[nodiscard]] bool has_message() const { return state_ == State::Done; }
  // The waiting message went past kMaxMessageSize: its bytes are gone and
  // take_message() gives an empty one.
  [[nodiscard]] bool oversized() const { return state_ == State::Done && dropping_ && !refused_; }
  // The waiting message's charge refused its buffer room to grow: its
  // bytes were read to its end and dropped, and take_message() gives an
  // empty one.
  [[nodiscard]] bool refused() const { return state_ == State::Done && refused_; }
  // What the buffer of the message being read is charged to, its bytes so
  // far included; none: nothing is charged. A taken message's charge still
  // holds its bytes, so the caller gives each message a charge of its own.
  // The charge must outlive its message's reading. Only between messages.
  void set_charge(MessageCharge* charge) { charge_ = charge; }
  // A limit of the connection's state (before sign-in): from the next
  // message on, one that would go past `limit` is not skipped but fails
  // feed with Protocol "message before sign-in exceeds {} bytes". None: only
  // kMaxMessageSize. Only between messages.
  void set_strict_limit(std::optional<size_t> limit) { strict_limit_ = limit; }
  // Moves out the complete message and starts the next.
  [[nodiscard]] std::vector<uint8_t> take_message();
  // Takes back a taken message's buffer, done with, to hold the next
  // message's bytes, when it is small (kKeptBufferBytes at most) and no byte
  // of that message has come yet: small requests then cost no allocation of
  // their buffer. Otherwise the buffer is freed.
  void reuse(std::vector<uint8_t> buffer);
  // No byte of the next message has arrived yet: a stream that ends here ends
  // between messages.
  [[nodiscard]] bool between_messages() const {
    return state_ == State::SizeHigh && message_.empty() && !dropping_;
  }

 private:
  enum class State : uint8_t { SizeHigh, SizeLow, Payload, Done };

  // Makes room for `size` bytes of message, charged first (the old buffer
  // and the new one are both held while the bytes move); false when the
  // charge refused it.
  [[nodiscard]] bool reserve(size_t size);
  // Drops the bytes read so far and reads the rest of the message to its
  // end without keeping them.
  void drop();

  State state_ = State::SizeHigh;
  uint8_t size_high_ = 0;
  size_t chunk_left_ = 0;
  // The message is read to its end and dropped; `skipped_` bytes so far.
  bool dropping_ = false;
  size_t skipped_ = 0;
  // It is dropped because its charge refused it room.
  bool refused_ = false;
  std::optional<size_t> strict_limit_;
  std::vector<uint8_t> message_;
  MessageCharge* charge_ = nullptr;
  // What `charge_` holds for `message_`.
  size_t held_ = 0;
};

// Appends `message` framed as chunks: every chunk but the last full, then the
// end marker; an empty message is the end marker alone.
void append_chunked(std::vector<uint8_t>& out, std::span<const uint8_t> message);

}  // namespace server::bolt::wire
