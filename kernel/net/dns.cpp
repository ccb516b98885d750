/*
 * Turns a dotted host name into wire labels, builds the query for its A records, and picks the
 * addresses out of a response. encode_dns_name gives the form that write_dns_query puts after the
 * header and that parse_dns_response compares with the question echoed back. Names in a response
 * are read through read_dns_name, which follows compression pointers, so comparisons are between
 * expanded names. No state is kept between calls: the caller holds the id and the encoded name.
 */
#include "kernel/net/dns.h"

namespace kernel::net {

namespace {
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kClassIn = 1;
constexpr size_t kMaxLabel = 63;
constexpr int kMaxPointers = 128;
constexpr int kMaxAliases = 8;

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Names compare without regard to ASCII case; length bytes compare too, so
// labels line up.
bool same_name(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  if (a_size != b_size) return false;
  for (size_t i = 0; i < a_size; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

bool encode_dns_name(const char* name, size_t length, uint8_t* out, size_t* out_size) {
  if (length > 0 && name[length - 1] == '.') --length;
  if (length == 0) return false;
  size_t at = 0;
  size_t start = 0;
  // The test is <= so that an empty last label is seen: "a.." loses one dot, and the pass with
  // start and length both 2 finds label 0 and fails.
  while (start <= length) {
    size_t end = start;
    while (end < length && name[end] != '.') ++end;
    size_t label = end - start;
    // Besides the label and its length byte, one byte stays free for the final zero, so the write
    // after the loop cannot overflow.
    if (label == 0 || label > kMaxLabel || at + 1 + label + 1 > kDnsNameCapacity) return false;
    out[at++] = static_cast<uint8_t>(label);
    for (size_t i = start; i < end; ++i) out[at++] = static_cast<uint8_t>(name[i]);
    start = end + 1;
  }
  out[at++] = 0;
  *out_size = at;
  return true;
}

size_t write_dns_query(uint8_t* out, uint16_t id, const uint8_t* name, size_t name_size) {
  store_be16(out, id);
  store_be16(out + 2, 0x0100);  // a standard query, recursion desired
  store_be16(out + 4, 1);
  store_be16(out + 6, 0);
  store_be16(out + 8, 0);
  store_be16(out + 10, 0);
  for (size_t i = 0; i < name_size; ++i) out[kDnsHeaderSize + i] = name[i];
  size_t at = kDnsHeaderSize + name_size;
  store_be16(out + at, kTypeA);
  store_be16(out + at + 2, kClassIn);
  return at + 4;
}

bool read_dns_name(Bytes message, size_t at, uint8_t* out, size_t* out_size, size_t* after) {
  const uint8_t* m = message.data;
  size_t size = message.size;
  size_t n = 0;
  bool jumped = false;
  int pointers = 0;
  // A label followed by a pointer back to itself passes the backwards test on every round; the
  // name's capacity or the pointer count then ends the loop.
  for (;;) {
    if (at >= size) return false;
    uint8_t length = m[at];
    if ((length & 0xc0) == 0xc0) {
      if (at + 1 >= size) return false;
      // The low six bits and the next byte form a 14-bit offset from the start of the message: c0
      // 0c gives 12, the first name after the header.
      size_t target = size_t{length & 0x3fu} << 8 | m[at + 1];
      // Only backwards, and not without end: a name cannot loop.
      if (target >= at || ++pointers > kMaxPointers) return false;
      if (!jumped) *after = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((length & 0xc0) != 0) return false;  // the reserved label kinds
    if (length == 0) {
      if (n + 1 > kDnsNameCapacity) return false;
      out[n++] = 0;
      if (!jumped) *after = at + 1;
      *out_size = n;
      return true;
    }
    if (at + 1 + length > size || n + 1 + length + 1 > kDnsNameCapacity) return false;
    for (size_t i = 0; i <= length; ++i) out[n++] = m[at + i];
    at += 1 + size_t{length};
  }
}

bool parse_dns_response(Bytes message, uint16_t id, const uint8_t* name, size_t name_size, DnsResponse* out) {
  const uint8_t* m = message.data;
  if (m == nullptr || message.size < kDnsHeaderSize) return false;
  uint16_t flags = load_be16(m + 2);
  if (load_be16(m) != id || (flags & 0x8000) == 0 || ((flags >> 11) & 0xf) != 0) return false;
  size_t questions = load_be16(m + 4), answers = load_be16(m + 6);
  if (questions != 1) return false;
  *out = DnsResponse{};
  // From here on a false return can leave *out partly filled, so it means something only after
  // true.
  out->response_code = static_cast<uint8_t>(flags & 0xf);
  out->truncated = (flags & 0x0200) != 0;

  uint8_t wanted[kDnsNameCapacity];
  size_t wanted_size = 0;
  size_t at = kDnsHeaderSize;
  if (!read_dns_name(message, at, wanted, &wanted_size, &at)) return false;
  if (at + 4 > message.size || load_be16(m + at) != kTypeA || load_be16(m + at + 2) != kClassIn) return false;
  if (!same_name(wanted, wanted_size, name, name_size)) return false;
  at += 4;

  int aliases = 0;
  for (size_t i = 0; i < answers; ++i) {
    uint8_t owner[kDnsNameCapacity];
    size_t owner_size = 0;
    if (!read_dns_name(message, at, owner, &owner_size, &at)) return false;
    if (at + 10 > message.size) return false;
    uint16_t type = load_be16(m + at), klass = load_be16(m + at + 2);
    size_t data_size = load_be16(m + at + 8);
    size_t data = at + 10;
    if (data_size > message.size - data) return false;
    // Moved on before the filters below, so a skipped record still leaves at on the next one.
    at = data + data_size;
    if (klass != kClassIn || !same_name(owner, owner_size, wanted, wanted_size)) continue;
    if (type == kTypeA && data_size == 4 && out->address_count < kDnsMaxAddresses) {
      out->addresses[out->address_count++] = Ipv4Address::load(m + data);
    } else if (type == kTypeCname && ++aliases <= kMaxAliases) {
      // Later answers are for the canonical name.
      size_t end;
      // The alias target may continue elsewhere through a pointer, but its bytes in place must end
      // within this record's data.
      if (!read_dns_name(message, data, wanted, &wanted_size, &end) || end > at) return false;
    }
  }
  return true;
}

}  // namespace kernel::net
