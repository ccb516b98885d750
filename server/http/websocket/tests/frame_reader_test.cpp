/*
 * Drives the WebSocket frame decoder with client frames built by hand and checks what comes out,
 * without a socket. Bytes go from the frame builder through a helper that feeds them to a new
 * reader in pieces of a chosen size, and the events or the failure that come back are compared
 * with what is expected. Refusals are tested one byte at a time, so a check must hold however the
 * input is cut. The size limits, the heads the server writes and the accepted close codes are
 * tested at their boundaries.
 */
#include "server/http/websocket/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::http::websocket::tests::frame_reader_test {
namespace {

constexpr uint8_t kFin = 0x80;
// Four different bytes, so a payload unmasked from the wrong offset in the key comes out wrong
// instead of passing by luck.
constexpr char kMask[4] = {'\x12', '\x34', '\x56', '\x78'};

// A client frame: `first` is FIN, RSV and the opcode; the payload is masked
// unless `masked` is false. `length` overrides the declared length (the
// payload is still the bytes given).
std::string frame(uint8_t first, std::string_view payload, bool masked = true,
                  std::optional<uint64_t> length = {}) {
  // The declared length alone picks the form of the head, so a test can announce a huge frame
  // without building its payload.
  const uint64_t declared = length.value_or(payload.size());
  std::string out;
  out.push_back(static_cast<char>(first));
  const char mask_bit = masked ? '\x80' : '\0';
  // Below 126 the length sits in the second byte itself. Up to 65,535 that byte holds 126 and two
  // bytes follow, high byte first: a masked frame of 200 bytes has FE 00 C8 here. Beyond that it
  // holds 127 and eight bytes follow.
  if (declared < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(declared)));
  } else if (declared <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(declared >> 8));
    out.push_back(static_cast<char>(declared & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((declared >> shift) & 0xFF));
  }
  // The key stands between the length and the payload, and is there even when the payload is
  // empty.
  if (masked) out.append(kMask, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ kMask[i % 4]) : payload[i]);
  return out;
}

// The code goes first, high byte first: 1000 is 03 E8. The braces make a string of exactly these
// two characters, and the reason follows them.
std::string close_payload(uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  p.append(reason);
  return p;
}

struct Outcome {
  std::vector<Event> events;
  std::optional<Failure> failure;
};

// Feeds `bytes` in pieces of `step` and collects every event until the
// input runs out or the reader fails.
Outcome read_all(std::string_view bytes, size_t step, Limits limits = {}) {
  FrameReader reader(limits);
  Outcome out;
  // `step` must not be 0, or the loop would not advance. When `at` lands on the size, the last
  // piece is empty, which `substr` allows; it also gives an empty input one round.
  for (size_t at = 0; at <= bytes.size(); at += step) {
    reader.feed(bytes.substr(at, step));
    // One piece may complete several frames, so the reader is asked until it wants more bytes. The
    // outer result tells failure from success, the inner one an event from a wait.
    for (;;) {
      auto event = reader.next();
      if (!event) {
        // A reader that failed must not be used again, so the rest of the input is dropped. Events
        // collected before the failure stay in the outcome.
        out.failure = event.error();
        return out;
      }
      if (!*event) break;
      out.events.push_back(std::move(**event));
    }
  }
  return out;
}

TEST(FrameReader, AssemblesMessagesAcrossEverySplit) {
  // Longer than 65,535, so its frame needs the eight-byte length; the 200-byte message below needs
  // the two-byte one, and the rest fit the short form.
  const std::string long_text(70'000, 'x');
  // "é" split between two fragments: valid once the message is whole.
  // A ping between the fragments of a message comes out before it.
  const std::string bytes =
      frame(kFin | 0x1, "hello") + frame(0x1, "caf\xC3") + frame(kFin | 0x9, "p") + frame(0x0, "") +
      frame(kFin | 0x0, "\xA9!") + frame(kFin | 0x2, std::string("\0\xFF", 2)) +
      frame(kFin | 0x1, std::string(200, 'm')) + frame(kFin | 0x1, long_text) + frame(kFin | 0xA, "") +
      frame(kFin | 0x1, "") + frame(kFin | 0x8, close_payload(1000, "bye"));
  // A step of 1 cuts inside every head, key and payload of more than one byte; the full size hands
  // over all frames in a single piece.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, bytes.size()}) {
    const Outcome out = read_all(bytes, step);
    ASSERT_FALSE(out.failure) << step << ": " << out.failure->reason;
    // Eleven frames go in and nine events come out, because the fragmented text takes three
    // frames, an empty one among them.
    ASSERT_EQ(out.events.size(), 9u) << step;
    EXPECT_EQ(out.events[0].opcode, Opcode::Text);
    EXPECT_EQ(out.events[0].payload, "hello");
    EXPECT_EQ(out.events[1].opcode, Opcode::Ping);
    EXPECT_EQ(out.events[1].payload, "p");
    EXPECT_EQ(out.events[2].payload, "caf\xC3\xA9!");
    EXPECT_EQ(out.events[3].opcode, Opcode::Binary);
    EXPECT_EQ(out.events[3].payload, std::string("\0\xFF", 2));
    EXPECT_EQ(out.events[4].payload, std::string(200, 'm'));
    EXPECT_EQ(out.events[5].payload, long_text);
    EXPECT_EQ(out.events[6].opcode, Opcode::Pong);
    EXPECT_EQ(out.events[7].payload, "");
    EXPECT_EQ(out.events[8].opcode, Opcode::Close);
    EXPECT_EQ(out.events[8].close_code, 1000);
    EXPECT_EQ(out.events[8].payload, "bye");
  }
  // A Close with no payload at all is allowed, unlike one with a single byte, and reports code 0.
  const Outcome bare = read_all(frame(kFin | 0x8, ""), 1);
  ASSERT_EQ(bare.events.size(), 1u);
  EXPECT_EQ(bare.events[0].close_code, 0);
}

TEST(FrameReader, RefusesWhatTheProtocolForbids) {
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t code;
  };
  // Each input breaks one rule, with the first byte spelled out from its bits. The UTF-8 cases
  // cover a sequence cut short, a byte that can never occur, an encoded surrogate, and a sequence
  // begun in one fragment that the next does not continue.
  const Case cases[] = {
      {"reserved bit", frame(kFin | 0x40 | 0x1, "x"), kCloseProtocolError},
      {"unknown data opcode", frame(kFin | 0x3, "x"), kCloseProtocolError},
      {"unknown control opcode", frame(kFin | 0xB, ""), kCloseProtocolError},
      {"unmasked", frame(kFin | 0x1, "x", false), kCloseProtocolError},
      {"fragmented ping", frame(0x9, "x"), kCloseProtocolError},
      {"long ping", frame(kFin | 0x9, std::string(126, 'p')), kCloseProtocolError},
      {"lone continuation", frame(kFin | 0x0, "x"), kCloseProtocolError},
      {"message inside a message", frame(0x1, "a") + frame(kFin | 0x2, "b"), kCloseProtocolError},
      {"top length bit", frame(kFin | 0x2, "", true, uint64_t{1} << 63), kCloseProtocolError},
      {"one-byte close", frame(kFin | 0x8, "\x03"), kCloseProtocolError},
      {"close 1005", frame(kFin | 0x8, close_payload(1005)), kCloseProtocolError},
      {"close 999", frame(kFin | 0x8, close_payload(999)), kCloseProtocolError},
      {"close 5000", frame(kFin | 0x8, close_payload(5000)), kCloseProtocolError},
      {"close reason not UTF-8", frame(kFin | 0x8, close_payload(1000, "\xC3")), kCloseInvalidPayload},
      {"text not UTF-8", frame(kFin | 0x1, "ok\xFF"), kCloseInvalidPayload},
      {"text with a surrogate", frame(kFin | 0x1, "\xED\xA0\x80"), kCloseInvalidPayload},
      {"fragments not UTF-8", frame(0x1, "\xC3") + frame(kFin | 0x0, "x"), kCloseInvalidPayload},
  };
  for (const Case& c : cases) {
    const Outcome out = read_all(c.bytes, 1);
    ASSERT_TRUE(out.failure) << c.what;
    EXPECT_EQ(out.failure->close_code, c.code) << c.what << ": " << out.failure->reason;
  }
}

TEST(FrameReader, SizeLimitsAreJudgedFromTheHead) {
  const Limits small{.max_frame = 10, .max_message = 25};
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  };
  // Three fragments of 10, 10 and 5 bytes make exactly 25 and pass; with 6 in the last they make
  // 26 and are refused, though no frame exceeds 10. The 10-byte ping would bring the total to 35
  // if it counted.
  const Case cases[] = {
      {"frame at the limit", frame(kFin | 0x2, std::string(10, 'a')), false},
      {"frame past it", frame(kFin | 0x2, std::string(11, 'a')), true},
      {"message at the limit",
       frame(0x1, std::string(10, 'a')) + frame(0x0, std::string(10, 'a')) + frame(kFin | 0x0, "aaaaa"),
       false},
      {"message past it",
       frame(0x1, std::string(10, 'a')) + frame(0x0, std::string(10, 'a')) + frame(kFin | 0x0, "aaaaaa"),
       true},
      // Control frames between fragments do not count towards the message.
      {"ping between fragments",
       frame(0x1, std::string(10, 'a')) + frame(kFin | 0x9, "0123456789") + frame(0x0, std::string(10, 'a')) +
           frame(kFin | 0x0, "aaaaa"),
       false},
  };
  for (const Case& c : cases) {
    const Outcome out = read_all(c.bytes, 1, small);
    EXPECT_EQ(out.failure.has_value(), c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(out.failure->close_code, kCloseTooBig) << c.what;
    }
  }

  // At the real limits, a head announcing one byte too many is refused at
  // once, without its payload.
  FrameReader reader;
  // Only the 14 bytes of the head are fed: two fixed bytes, eight of length and four of key.
  std::string head = frame(kFin | 0x2, "", true, 16'777'217);
  reader.feed(head);
  auto refused = reader.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().close_code, kCloseTooBig);
  FrameReader at_limit;
  at_limit.feed(frame(kFin | 0x2, "", true, 16'777'216));
  auto waiting = at_limit.next();
  // A value holding no event means the reader is waiting for the payload, so a frame of exactly
  // the limit is not refused.
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
}

TEST(FrameReader, ServerFrameHeads) {
  struct Case {
    uint64_t length;
    std::string head;
  };
  // The lengths sit on both sides of each change of form: 125 and 126, then 65,535 and 65,536.
  // Heads with a zero byte need an explicit size, since a plain literal would end at the first
  // zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65'535, "\x81\x7E\xFF\xFF"},
      {65'536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_head(Opcode::Text, c.length), c.head) << c.length;
  EXPECT_EQ(frame_head(Opcode::Pong, 1), "\x8A\x01");
}

TEST(FrameReader, CloseCodes) {
  // Both lists meet at the edges: 1014 passes and 1015 does not, 2999 fails and 3000 passes, 4999
  // passes and 5000 does not.
  for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999})
    EXPECT_TRUE(is_valid_close_code(code)) << code;
  for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000})
    EXPECT_FALSE(is_valid_close_code(code)) << code;
}

}  // namespace
}  // namespace server::http::websocket::tests::frame_reader_test
