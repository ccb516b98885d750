#pragma once
// DNS messages for A lookups: a host name in its wire form, the query, and
// the addresses of a response. Responses are untrusted: every offset and
// length is checked, compressed names may only point backwards and expand
// to 255 bytes at most, and an answer counts only for the name asked (or a
// name it is an alias of, through CNAME records in the same response).

#include <cstddef>
#include <cstdint>

#include "kernel/net/wire.h"

namespace kernel::net {

constexpr uint16_t kDnsPort = 53;
constexpr size_t kDnsNameCapacity = 255;  // a name's wire form, the final zero byte included
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsQueryCapacity = kDnsHeaderSize + kDnsNameCapacity + 4;
constexpr size_t kDnsMaxAddresses = 8;
constexpr uint8_t kDnsNameError = 3;  // the response code for a name that does not exist

// The wire form of a dotted name (at out, room for kDnsNameCapacity): its
// labels each after its length byte, then a zero byte. One trailing dot is
// dropped. False for an empty name, an empty label, a label over 63 bytes
// or a form over 255 bytes.
[[nodiscard]] bool encode_dns_name(const char* name, size_t length, uint8_t* out, size_t* out_size);

// The query for the A records of an encoded name; returns its size (room
// for kDnsQueryCapacity at out).
size_t write_dns_query(uint8_t* out, uint16_t id, const uint8_t* name, size_t name_size);

struct DnsResponse {
  uint8_t response_code = 0;
  bool truncated = false;
  size_t address_count = 0;
  Ipv4Address addresses[kDnsMaxAddresses];  // in the order of the answers
};
// Reads a response to the query with this id for the encoded name: false
// when the message is malformed, is no response, or answers something
// else (another id, another question).
[[nodiscard]] bool parse_dns_response(Bytes message, uint16_t id, const uint8_t* name, size_t name_size,
                                      DnsResponse* out);

// The name at offset at of message, expanded into out (room for
// kDnsNameCapacity) in its wire form; *after is the offset after the name
// where it lies (after its first pointer, if any). False when malformed.
[[nodiscard]] bool read_dns_name(Bytes message, size_t at, uint8_t* out, size_t* out_size, size_t* after);

}  // namespace kernel::net
