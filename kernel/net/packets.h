#pragma once
// The layouts of the frames and packets below the transport: Ethernet II,
// ARP for IPv4 over Ethernet, IPv4 (options checked, fragments described),
// ICMP and UDP. Each parse_ takes untrusted bytes, checks every length and
// checksum before use and says false for anything malformed; each write_
// fills a caller's buffer that the caller sized with the constants here.

#include <cstddef>
#include <cstdint>

#include "kernel/net/wire.h"

namespace kernel::net {

// Ethernet without the frame check sequence.
constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kMaxFrameSize = 1514;
constexpr size_t kMtu = kMaxFrameSize - kEthernetHeaderSize;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;

struct EthernetFrame {
  MacAddress destination;
  MacAddress source;
  uint16_t ether_type = 0;
  Bytes payload;  // may carry padding past the packet inside
};
[[nodiscard]] bool parse_ethernet(Bytes frame, EthernetFrame* out);
// Writes the 14-byte header at out.
void write_ethernet_header(uint8_t* out, MacAddress destination, MacAddress source, uint16_t ether_type);

constexpr size_t kArpSize = 28;
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;

struct ArpPacket {
  uint16_t operation = 0;
  MacAddress sender_mac;
  Ipv4Address sender_ip;
  MacAddress target_mac;
  Ipv4Address target_ip;
};
// Only Ethernet hardware (1) with IPv4 protocol addresses (0x0800, sizes 6
// and 4), requests and replies.
[[nodiscard]] bool parse_arp(Bytes payload, ArpPacket* out);
void write_arp(uint8_t* out, const ArpPacket& packet);

constexpr size_t kIpv4HeaderSize = 20;  // without options
constexpr size_t kIpv4MaxSize = 65535;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kDefaultTtl = 64;

struct Ipv4Header {
  uint8_t header_size = kIpv4HeaderSize;  // bytes, options included
  uint8_t type_of_service = 0;
  uint16_t total_size = 0;
  uint16_t identification = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  uint16_t fragment_offset = 0;  // bytes (a multiple of 8)
  uint8_t ttl = kDefaultTtl;
  uint8_t protocol = 0;
  Ipv4Address source;
  Ipv4Address destination;
  Bytes payload;  // this packet's (or fragment's) payload, padding cut off

  [[nodiscard]] bool is_fragment() const { return more_fragments || fragment_offset != 0; }
};
// Version 4, a header of 20 to 60 bytes whose checksum holds and whose
// options are well formed (each within the header, none shorter than its
// own two bytes), a total size within the bytes given.
[[nodiscard]] bool parse_ipv4(Bytes packet, Ipv4Header* out);
// Writes a 20-byte header without options for a payload of payload_size
// bytes, with its checksum; header.payload is not read.
void write_ipv4_header(uint8_t* out, const Ipv4Header& header, size_t payload_size);

constexpr size_t kIcmpHeaderSize = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpProtocolUnreachable = 2;
constexpr uint8_t kIcmpPortUnreachable = 3;

struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  uint32_t rest = 0;  // the echo's identifier and sequence, or unused
  Bytes data;
};
[[nodiscard]] bool parse_icmp(Bytes payload, IcmpMessage* out);
// Writes the 8-byte header whose checksum covers it and data (sent after it).
void write_icmp_header(uint8_t* out, uint8_t type, uint8_t code, uint32_t rest, Bytes data);

constexpr size_t kUdpHeaderSize = 8;

struct UdpDatagram {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  Bytes payload;
};
// The length field within the bytes given and at least 8; the checksum over
// the pseudo-header holds unless the sender left it 0.
[[nodiscard]] bool parse_udp(Bytes payload, Ipv4Address source, Ipv4Address destination, UdpDatagram* out);
// Writes the 8-byte header for data (sent after it), checksum included.
void write_udp_header(uint8_t* out, uint16_t source_port, uint16_t destination_port, Bytes data,
                      Ipv4Address source, Ipv4Address destination);

}  // namespace kernel::net
