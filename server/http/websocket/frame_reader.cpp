/*
 * Turns the bytes of a WebSocket client into whole messages and control events, and builds the
 * heads of outgoing frames. After each feed, next is to be called until it gives nullopt, since
 * one feed may complete several frames. Fragments gather in message_ while message_kind_ remembers
 * the type from the first one; control frames in between are returned at once. A broken rule comes
 * back as a Failure with the close code to use.
 */
#include "server/http/websocket/frame_reader.h"

#include <fmt/format.h>

#include "core/format/escape.h"

namespace server::http::websocket {

namespace {

bool is_control(uint8_t opcode) { return (opcode & 0x8) != 0; }

bool is_known(uint8_t opcode) {
  switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

std::unexpected<Failure> fail(uint16_t code, std::string reason) {
  return std::unexpected(Failure{code, std::move(reason)});
}

}  // namespace

// Accepts 1000 to 1003, 1007 to 1014 and 3000 to 4999; 1015 to 2999 falls through both ranges.
bool is_valid_close_code(uint16_t code) {
  // 1004 to 1006 and 1015 are reserved for reporting, never sent.
  if (code >= 1000 && code <= 1014) return code < 1004 || code > 1006;
  return code >= 3000 && code <= 4999;
}

// Writes the final bit and no mask, so a message goes out as one frame. The shortest length form
// is chosen: 125 fits the second byte, 300 becomes 126, 1, 44, and from 65536 on 127 is followed
// by eight bytes.
std::string frame_head(Opcode opcode, uint64_t payload_length) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  if (payload_length < 126) {
    head.push_back(static_cast<char>(payload_length));
  } else if (payload_length <= 0xFFFF) {
    head.push_back(static_cast<char>(126));
    head.push_back(static_cast<char>(payload_length >> 8));
    head.push_back(static_cast<char>(payload_length & 0xFF));
  } else {
    head.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      head.push_back(static_cast<char>((payload_length >> shift) & 0xFF));
  }
  return head;
}

void FrameReader::feed(std::string_view bytes) {
  // Bytes already used are dropped once they are the larger part, so the
  // buffer holds about one frame however long the connection lives.
  if (position_ > 0 && position_ >= input_.size() / 2) {
    input_.erase(0, position_);
    position_ = 0;
  }
  input_.append(bytes);
}

// nullopt means more bytes are needed. position_ has not moved past the unfinished frame then, so
// the next call reads its head again from the start.
std::expected<std::optional<Event>, Failure> FrameReader::next() {
  for (;;) {
    const std::string_view in = std::string_view(input_).substr(position_);
    if (in.size() < 2) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(in[0]);
    const auto b1 = static_cast<uint8_t>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set without an extension");
    if (!is_known(opcode)) return fail(kCloseProtocolError, fmt::format("unknown opcode {}", opcode));
    if ((b1 & 0x80) == 0) return fail(kCloseProtocolError, "client frame not masked");
    const uint8_t length7 = b1 & 0x7F;
    if (is_control(opcode)) {
      if (!fin) return fail(kCloseProtocolError, "fragmented control frame");
      // Also rules out 126 and 127, so a control frame has no extended length.
      if (length7 > 125) return fail(kCloseProtocolError, "control frame longer than 125 bytes");
    } else if (opcode == 0x0 && !message_kind_) {
      return fail(kCloseProtocolError, "continuation frame without a message");
    } else if (opcode != 0x0 && message_kind_) {
      return fail(kCloseProtocolError, "new message before the last one ended");
    }

    size_t head_size = 2;
    uint64_t length = length7;
    if (length7 == 126) {
      head_size = 4;
      if (in.size() < head_size) return std::nullopt;
      // High byte first: 1 and 44 give 256 + 44 = 300.
      length = (uint64_t{static_cast<uint8_t>(in[2])} << 8) | static_cast<uint8_t>(in[3]);
    } else if (length7 == 127) {
      head_size = 10;
      if (in.size() < head_size) return std::nullopt;
      length = 0;
      for (size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<uint8_t>(in[i]);
      if (length >> 63) return fail(kCloseProtocolError, "frame length with its top bit set");
    }
    // Judged before the payload is waited for, so an oversized frame is
    // refused without being buffered.
    if (length > limits_.max_frame)
      return fail(kCloseTooBig, fmt::format("frame exceeds {} bytes", limits_.max_frame));
    // The subtraction cannot wrap, because every earlier fragment passed this same check before it
    // was added to message_.
    if (!is_control(opcode) && length > limits_.max_message - message_.size())
      return fail(kCloseTooBig, fmt::format("message exceeds {} bytes", limits_.max_message));
    if (in.size() - head_size < 4 + length) return std::nullopt;

    const char* mask = in.data() + head_size;
    const char* data = mask + 4;
    // mask and data stay valid, as only the position moves and input_ is left as it is until the
    // next feed.
    position_ += head_size + 4 + length;
    std::string payload;
    // A control frame gets a buffer of its own, so a ping between two fragments leaves the message
    // untouched.
    std::string* target = is_control(opcode) ? &payload : &message_;
    const size_t offset = target->size();
    target->resize(offset + length);
    // The mask starts at its first byte again for each frame, hence i and not the offset in the
    // message.
    for (uint64_t i = 0; i < length; ++i) (*target)[offset + i] = static_cast<char>(data[i] ^ mask[i % 4]);

    switch (static_cast<Opcode>(opcode)) {
      case Opcode::Ping:
      case Opcode::Pong:
        return Event{.opcode = static_cast<Opcode>(opcode), .payload = std::move(payload)};
      case Opcode::Close: {
        // A close code takes two bytes, so one is an error; an empty payload is allowed and leaves
        // close_code at its default.
        if (payload.size() == 1) return fail(kCloseProtocolError, "close frame with a one-byte payload");
        Event close{.opcode = Opcode::Close};
        if (payload.size() >= 2) {
          close.close_code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                                   static_cast<uint8_t>(payload[1]));
          if (!is_valid_close_code(close.close_code))
            return fail(kCloseProtocolError, fmt::format("close code {} may not be sent", close.close_code));
          close.payload = payload.substr(2);
          if (!core::format::is_valid_utf8(close.payload))
            return fail(kCloseInvalidPayload, "close reason is not valid UTF-8");
        }
        return close;
      }
      case Opcode::Text:
      case Opcode::Binary:
        message_kind_ = static_cast<Opcode>(opcode);
        break;
      case Opcode::Continuation:
        break;
    }
    if (!fin) continue;
    Event message{.opcode = *message_kind_, .payload = std::move(message_)};
    // A moved-from string has no specified content, and the next message must start empty.
    message_.clear();
    message_kind_.reset();
    // Checked on the joined message, since a fragment may end in the middle of a character.
    if (message.opcode == Opcode::Text && !core::format::is_valid_utf8(message.payload))
      return fail(kCloseInvalidPayload, "text message is not valid UTF-8");
    return message;
  }
}

}  // namespace server::http::websocket
