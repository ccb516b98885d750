#pragma once
// DHCPv4 messages (BOOTP with the options of RFC 2132): what a client
// reads from a server's reply and what it sends. Replies are untrusted:
// every option must lie inside the message, options of the wrong size are
// ignored, and the file and server-name fields are read for options only
// when the overload option says so.

#include <cstddef>
#include <cstdint>

#include "kernel/net/wire.h"

namespace kernel::net {

constexpr uint16_t kDhcpClientPort = 68;
constexpr uint16_t kDhcpServerPort = 67;
constexpr size_t kDhcpFixedSize = 236;    // up to the magic cookie
constexpr size_t kDhcpMinimumSize = 300;  // what BOOTP relays and old servers expect
constexpr size_t kDhcpMessageCapacity = 576;
constexpr uint32_t kDhcpMagicCookie = 0x63825363;
constexpr size_t kDhcpMaxDnsServers = 3;

enum DhcpMessageType : uint8_t {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
};

struct DhcpReply {
  uint32_t xid = 0;
  Ipv4Address your_address;  // yiaddr
  MacAddress client_mac;     // the first six bytes of chaddr
  uint8_t message_type = 0;  // 0: the option was missing
  bool has_server_id = false;
  Ipv4Address server_id;
  bool has_subnet_mask = false;
  uint32_t subnet_mask = 0;
  bool has_router = false;
  Ipv4Address router;  // the first router named
  size_t dns_count = 0;
  Ipv4Address dns[kDhcpMaxDnsServers];
  bool has_lease_time = false;
  uint32_t lease_time = 0;  // seconds
  bool has_renewal_time = false;
  uint32_t renewal_time = 0;  // T1, seconds
  bool has_rebinding_time = false;
  uint32_t rebinding_time = 0;  // T2, seconds
};
// False for a message that is not a BOOTP reply for Ethernet with the
// magic cookie, or whose options run past their field.
[[nodiscard]] bool parse_dhcp(Bytes message, DhcpReply* out);

struct DhcpRequestFields {
  uint8_t message_type = kDhcpDiscover;
  uint32_t xid = 0;
  MacAddress client_mac;
  bool broadcast = false;         // ask the server to answer by broadcast
  Ipv4Address client_address;     // ciaddr: the address being renewed
  Ipv4Address requested_address;  // option 50, unless 0.0.0.0
  Ipv4Address server_id;          // option 54, unless 0.0.0.0
};
// Writes the message at out (room for kDhcpMessageCapacity) and returns its size.
size_t write_dhcp(uint8_t* out, const DhcpRequestFields& fields);

}  // namespace kernel::net
