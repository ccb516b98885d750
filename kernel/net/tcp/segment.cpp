/*
 * Converts between raw TCP bytes and a Segment. Both directions share one checksum chain:
 * pseudo_header_sum starts a 32-bit sum, add_to_checksum runs it over the segment, and
 * fold_checksum reduces and complements it. parse settles the lengths and the checksum before it
 * fills in any field; build writes the whole segment first and puts the checksum in last.
 */
#include "kernel/net/tcp/segment.h"

namespace kernel::net::tcp {

namespace {

constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionMss = 2;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void write32(uint8_t* p, uint32_t v) {
  write16(p, static_cast<uint16_t>(v >> 16));
  write16(p + 2, static_cast<uint16_t>(v));
}

// Reads the MSS option; unknown options are skipped, and an option whose
// length is below 2 or runs past the header ends the walk.
uint16_t read_mss(const uint8_t* options, uint32_t length) {
  uint16_t mss = 0;
  uint32_t at = 0;
  while (at < length) {
    uint8_t kind = options[at];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= length) break;
    uint8_t size = options[at + 1];
    // at is below length here, so length - at cannot wrap. A size of 0 would otherwise leave at in
    // place and loop forever.
    if (size < 2 || size > length - at) break;
    // An MSS option of another size is stepped over like an unknown one; if the option repeats,
    // the last value wins.
    if (kind == kOptionMss && size == 4) mss = read16(options + at + 2);
    at += size;
  }
  return mss;
}

}  // namespace

uint32_t add_to_checksum(uint32_t sum, const uint8_t* bytes, uint32_t length) {
  // 64 bits collect the carries, which are folded back in below instead of being lost.
  uint64_t wide = sum;
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) wide += read16(bytes + i);
  if (i < length) wide += static_cast<uint32_t>(bytes[i]) << 8;
  while (wide >> 32) wide = (wide & 0xFFFFFFFF) + (wide >> 32);
  return static_cast<uint32_t>(wide);
}

uint32_t pseudo_header_sum(uint32_t source, uint32_t destination, uint32_t tcp_length) {
  uint64_t sum = (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) +
                 kProtocol + (tcp_length >> 16) + (tcp_length & 0xFFFF);
  return static_cast<uint32_t>(sum);
}

// One fold can carry again, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002, and the
// complement is 0xFFFD.
uint16_t fold_checksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool parse(const uint8_t* bytes, uint32_t length, uint32_t source, uint32_t destination, Segment& out) {
  if (bytes == nullptr || length < kHeaderBytes) return false;
  // The high nibble counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
  uint32_t header = static_cast<uint32_t>(bytes[12] >> 4) * 4;
  if (header < kHeaderBytes || header > length) return false;
  // The sum includes the transmitted checksum field, so an intact segment adds up to 0xFFFF and
  // folds to 0.
  if (fold_checksum(add_to_checksum(pseudo_header_sum(source, destination, length), bytes, length)) != 0)
    return false;
  out.source_address = source;
  out.destination_address = destination;
  out.source_port = read16(bytes);
  out.destination_port = read16(bytes + 2);
  out.seq = read32(bytes + 4);
  out.ack = read32(bytes + 8);
  out.flags = static_cast<uint8_t>(bytes[13] & (kFin | kSyn | kRst | kPsh | kAck));
  out.window = read16(bytes + 14);
  out.mss = read_mss(bytes + kHeaderBytes, header - kHeaderBytes);
  out.payload = bytes + header;
  out.length = length - header;
  return true;
}

uint32_t build(const Segment& segment, uint8_t* out, uint32_t capacity) {
  uint32_t header = kHeaderBytes + (segment.mss != 0 ? 4 : 0);
  // The first test keeps capacity - header from wrapping in the second.
  if (capacity < header || segment.length > capacity - header) return 0;
  uint32_t total = header + segment.length;
  write16(out, segment.source_port);
  write16(out + 2, segment.destination_port);
  write32(out + 4, segment.seq);
  write32(out + 8, segment.ack);
  // With the MSS option the header is 24 bytes, 6 words, so this byte is 0x60.
  out[12] = static_cast<uint8_t>((header / 4) << 4);
  out[13] = segment.flags;
  write16(out + 14, segment.window);
  // The field has to be 0 while the sum runs over it; the result replaces it at the end.
  write16(out + 16, 0);
  write16(out + 18, 0);
  if (segment.mss != 0) {
    out[20] = kOptionMss;
    out[21] = 4;
    write16(out + 22, segment.mss);
  }
  // An empty segment may carry a null payload, which must not reach memcpy.
  if (segment.length != 0) __builtin_memcpy(out + header, segment.payload, segment.length);
  uint32_t sum = pseudo_header_sum(segment.source_address, segment.destination_address, total);
  write16(out + 16, fold_checksum(add_to_checksum(sum, out, total)));
  return total;
}

}  // namespace kernel::net::tcp
