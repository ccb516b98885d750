#pragma once
// TCP segments on the wire: the 20-byte header, the options this stack reads
// (the maximum segment size) and the checksum over the IPv4 pseudo-header.
// Every field of a received segment is checked before use: parse refuses a
// segment whose lengths or checksum do not hold, and skips options it does
// not know or that run past the header.

#include <cstdint>

namespace kernel::net::tcp {

// Header flags.
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kMaxHeaderBytes = 60;
constexpr uint32_t kProtocol = 6;  // IPv4 protocol number

// Sequence numbers compare modulo 2^32: a is before b when b - a, read as a
// signed 32-bit number, is positive.
inline bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seq_le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return seq_lt(b, a); }
inline bool seq_ge(uint32_t a, uint32_t b) { return seq_le(b, a); }

// A segment's header fields, host order. Addresses are IPv4 addresses in
// host order (10.0.2.15 is 0x0A00020F).
struct Segment {
  uint32_t source_address = 0;
  uint32_t destination_address = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;  // the MSS option's value; 0 when absent
  // A received segment's payload points into the caller's frame and lives
  // as long as that frame.
  const uint8_t* payload = nullptr;
  uint32_t length = 0;

  [[nodiscard]] bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment occupies: its data, and one each for SYN and FIN.
  [[nodiscard]] uint32_t sequence_length() const {
    return length + (has(kSyn) ? 1 : 0) + (has(kFin) ? 1 : 0);
  }
};

// Ones'-complement sum of bytes added to a running 32-bit sum (an odd byte
// at the end counts as the high half of a 16-bit word).
uint32_t add_to_checksum(uint32_t sum, const uint8_t* bytes, uint32_t length);
// The pseudo-header's part of the TCP checksum.
uint32_t pseudo_header_sum(uint32_t source, uint32_t destination, uint32_t tcp_length);
// Folds a running sum into the 16-bit checksum field's value.
uint16_t fold_checksum(uint32_t sum);

// Parses a TCP segment of length bytes that arrived from source for
// destination. False when it is shorter than its header, its data offset
// is below 5 or past the end, or its checksum is wrong; out is then
// unspecified.
[[nodiscard]] bool parse(const uint8_t* bytes, uint32_t length, uint32_t source, uint32_t destination,
                         Segment& out);

// Writes segment (header, an MSS option when mss is not 0, the payload)
// with its checksum into out; returns the bytes written, or 0 when they do
// not fit in capacity.
[[nodiscard]] uint32_t build(const Segment& segment, uint8_t* out, uint32_t capacity);

}  // namespace kernel::net::tcp
