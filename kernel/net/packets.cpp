/*
 * Turns raw bytes into Ethernet, ARP, IPv4, ICMP and UDP fields and back. A received frame is
 * opened one layer at a time: the payload from parse_ethernet is what parse_arp or parse_ipv4
 * takes, and the payload from parse_ipv4 is what parse_icmp or parse_udp takes. Payloads are views
 * into the caller's bytes, not copies, so that buffer must outlive them. The ICMP and UDP writers
 * sum the data but write only the header, so placing the data behind it is left to the caller.
 */
#include "kernel/net/packets.h"

namespace kernel::net {

bool parse_ethernet(Bytes frame, EthernetFrame* out) {
  if (frame.data == nullptr || frame.size < kEthernetHeaderSize) return false;
  out->destination = MacAddress::load(frame.data);
  out->source = MacAddress::load(frame.data + 6);
  out->ether_type = load_be16(frame.data + 12);
  out->payload = Bytes{frame.data + kEthernetHeaderSize, frame.size - kEthernetHeaderSize};
  return true;
}

void write_ethernet_header(uint8_t* out, MacAddress destination, MacAddress source, uint16_t ether_type) {
  destination.store(out);
  source.store(out + 6);
  store_be16(out + 12, ether_type);
}

bool parse_arp(Bytes payload, ArpPacket* out) {
  if (payload.size < kArpSize) return false;
  const uint8_t* p = payload.data;
  // These four fields fix the offsets below: with 6-byte hardware and 4-byte protocol addresses
  // the sender's IP is at 8 + 6 = 14, the target's MAC at 18 and its IP at 24.
  if (load_be16(p) != 1 || load_be16(p + 2) != kEtherTypeIpv4 || p[4] != 6 || p[5] != 4) return false;
  out->operation = load_be16(p + 6);
  // The operation is stored before it is checked, so out means something only when the result is
  // true.
  if (out->operation != kArpRequest && out->operation != kArpReply) return false;
  out->sender_mac = MacAddress::load(p + 8);
  out->sender_ip = Ipv4Address::load(p + 14);
  out->target_mac = MacAddress::load(p + 18);
  out->target_ip = Ipv4Address::load(p + 24);
  return true;
}

void write_arp(uint8_t* out, const ArpPacket& packet) {
  store_be16(out, 1);
  store_be16(out + 2, kEtherTypeIpv4);
  out[4] = 6;
  out[5] = 4;
  store_be16(out + 6, packet.operation);
  packet.sender_mac.store(out + 8);
  packet.sender_ip.store(out + 14);
  packet.target_mac.store(out + 18);
  packet.target_ip.store(out + 24);
}

namespace {
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNoOperation = 1;

// Every option lies inside the header: after the end-of-list option only
// padding follows, the others are one byte or a type, a length of at least
// two and that many bytes in all.
bool options_well_formed(const uint8_t* options, size_t size) {
  size_t i = 0;
  while (i < size) {
    uint8_t type = options[i];
    if (type == kOptionEnd) return true;
    if (type == kOptionNoOperation) {
      ++i;
      continue;
    }
    // A type in the last byte leaves no room for its length byte.
    if (i + 1 >= size) return false;
    uint8_t length = options[i + 1];
    // A length of 0 would never advance i, and 1 would read the length byte as the next type. With
    // 4 bytes left, a length of 5 is refused.
    if (length < 2 || length > size - i) return false;
    i += length;
  }
  return true;
}
}  // namespace

bool parse_ipv4(Bytes packet, Ipv4Header* out) {
  if (packet.data == nullptr || packet.size < kIpv4HeaderSize) return false;
  const uint8_t* p = packet.data;
  if ((p[0] >> 4) != 4) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with 4 bytes
  // of options, and 15 words make the maximum of 60.
  size_t header_size = size_t{p[0] & 0xfu} * 4;
  if (header_size < kIpv4HeaderSize || header_size > packet.size) return false;
  size_t total = load_be16(p + 2);
  // The total may be smaller than the bytes given, because Ethernet pads short frames: a 28-byte
  // packet in a 46-byte payload leaves 18 bytes that the view below cuts off.
  if (total < header_size || total > packet.size) return false;
  Checksum sum;
  sum.add(p, header_size);
  // The sum runs over the stored checksum too, so an intact header comes to 0.
  if (sum.finish() != 0) return false;
  if (!options_well_formed(p + kIpv4HeaderSize, header_size - kIpv4HeaderSize)) return false;
  uint16_t flags_offset = load_be16(p + 6);
  out->header_size = static_cast<uint8_t>(header_size);
  out->type_of_service = p[1];
  out->total_size = static_cast<uint16_t>(total);
  out->identification = load_be16(p + 4);
  out->dont_fragment = (flags_offset & 0x4000) != 0;
  out->more_fragments = (flags_offset & 0x2000) != 0;
  // The low 13 bits count units of 8 bytes: 0x20b9 has the more-fragments bit set and an offset of
  // 185 * 8 = 1480.
  out->fragment_offset = static_cast<uint16_t>((flags_offset & 0x1fff) * 8);
  out->ttl = p[8];
  out->protocol = p[9];
  out->source = Ipv4Address::load(p + 12);
  out->destination = Ipv4Address::load(p + 16);
  out->payload = Bytes{p + header_size, total - header_size};
  return true;
}

void write_ipv4_header(uint8_t* out, const Ipv4Header& header, size_t payload_size) {
  out[0] = 0x45;
  out[1] = header.type_of_service;
  // The size field has 16 bits, so payload_size must not exceed 65,515.
  store_be16(out + 2, static_cast<uint16_t>(kIpv4HeaderSize + payload_size));
  store_be16(out + 4, header.identification);
  // The offset must be a multiple of 8, as the division drops any remainder. The largest result,
  // 65535 / 8 = 8191, fits in 13 bits and so stays clear of the flags.
  uint16_t flags_offset = static_cast<uint16_t>(header.fragment_offset / 8);
  if (header.dont_fragment) flags_offset |= 0x4000;
  if (header.more_fragments) flags_offset |= 0x2000;
  store_be16(out + 6, flags_offset);
  out[8] = header.ttl;
  out[9] = header.protocol;
  // The checksum field lies within the bytes summed, so it has to be 0 until the sum is taken.
  store_be16(out + 10, 0);
  header.source.store(out + 12);
  header.destination.store(out + 16);
  Checksum sum;
  sum.add(out, kIpv4HeaderSize);
  store_be16(out + 10, sum.finish());
}

bool parse_icmp(Bytes payload, IcmpMessage* out) {
  if (payload.data == nullptr || payload.size < kIcmpHeaderSize) return false;
  Checksum sum;
  // ICMP has no length field of its own, so every byte given is summed; payload must already be
  // free of frame padding, as parse_ipv4 leaves it.
  sum.add(payload.data, payload.size);
  if (sum.finish() != 0) return false;
  out->type = payload.data[0];
  out->code = payload.data[1];
  out->rest = load_be32(payload.data + 4);
  out->data = Bytes{payload.data + kIcmpHeaderSize, payload.size - kIcmpHeaderSize};
  return true;
}

void write_icmp_header(uint8_t* out, uint8_t type, uint8_t code, uint32_t rest, Bytes data) {
  out[0] = type;
  out[1] = code;
  store_be16(out + 2, 0);
  store_be32(out + 4, rest);
  Checksum sum;
  sum.add(out, kIcmpHeaderSize);
  sum.add(data.data, data.size);
  store_be16(out + 2, sum.finish());
}

bool parse_udp(Bytes payload, Ipv4Address source, Ipv4Address destination, UdpDatagram* out) {
  if (payload.data == nullptr || payload.size < kUdpHeaderSize) return false;
  const uint8_t* p = payload.data;
  size_t length = load_be16(p + 4);
  if (length < kUdpHeaderSize || length > payload.size) return false;
  // Only length bytes are summed, not the whole payload, since the datagram may end before the
  // bytes given do.
  if (load_be16(p + 6) != 0 && transport_checksum(source, destination, kProtocolUdp, p, length) != 0) {
    return false;
  }
  out->source_port = load_be16(p);
  out->destination_port = load_be16(p + 2);
  out->payload = Bytes{p + kUdpHeaderSize, length - kUdpHeaderSize};
  return true;
}

void write_udp_header(uint8_t* out, uint16_t source_port, uint16_t destination_port, Bytes data,
                      Ipv4Address source, Ipv4Address destination) {
  // The length goes into the pseudo-header as well as the header, whose field holds 16 bits, so
  // data must not exceed 65,527 bytes.
  size_t length = kUdpHeaderSize + data.size;
  store_be16(out, source_port);
  store_be16(out + 2, destination_port);
  store_be16(out + 4, static_cast<uint16_t>(length));
  store_be16(out + 6, 0);
  Checksum sum;
  sum.add_pseudo_header(source, destination, kProtocolUdp, length);
  sum.add(out, kUdpHeaderSize);
  sum.add(data.data, data.size);
  uint16_t s = sum.finish();
  // 0 on the wire means "no checksum"; its ones' complement twin stands in.
  store_be16(out + 6, s == 0 ? 0xffff : s);
}

}  // namespace kernel::net
