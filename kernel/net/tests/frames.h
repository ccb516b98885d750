#pragma once
// Test support for the network stack: frames built byte by byte (apart from
// the stack's own builders, so that a test never checks a parser against
// the code it tests), a device whose wire is two queues, and readers of what
// the stack sent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kernel/net/device.h"
#include "kernel/net/packets.h"
#include "kernel/net/wire.h"

namespace kernel::net::testing {

using Frame = std::vector<uint8_t>;

inline const MacAddress kOurMac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
inline const MacAddress kPeerMac{{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline const MacAddress kGatewayMac{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};

inline Ipv4Address ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Ipv4Address::from(a, b, c, d); }

inline void put16(Frame& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}
inline void put32(Frame& f, uint32_t v) {
  put16(f, static_cast<uint16_t>(v >> 16));
  put16(f, static_cast<uint16_t>(v));
}
inline void put_mac(Frame& f, MacAddress m) { f.insert(f.end(), m.bytes, m.bytes + 6); }
inline void append(Frame& f, const Frame& more) { f.insert(f.end(), more.begin(), more.end()); }
inline Frame bytes_of(const std::string& s) { return Frame(s.begin(), s.end()); }

// The Internet checksum written out plainly: the sum of 16-bit words with
// the carries added back, complemented.
inline uint16_t internet_checksum(const Frame& data, uint32_t initial = 0) {
  uint32_t sum = initial;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t word = uint32_t{data[i]} << 8;
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}
inline void set16(Frame& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

inline Frame ethernet(MacAddress destination, MacAddress source, uint16_t type, const Frame& payload) {
  Frame f;
  put_mac(f, destination);
  put_mac(f, source);
  put16(f, type);
  append(f, payload);
  return f;
}

inline Frame arp(uint16_t operation, MacAddress sender_mac, Ipv4Address sender_ip, MacAddress target_mac,
                 Ipv4Address target_ip) {
  Frame f;
  put16(f, 1);
  put16(f, 0x0800);
  f.push_back(6);
  f.push_back(4);
  put16(f, operation);
  put_mac(f, sender_mac);
  put32(f, sender_ip.value);
  put_mac(f, target_mac);
  put32(f, target_ip.value);
  return f;
}

struct Ipv4Fields {
  Ipv4Address source;
  Ipv4Address destination;
  uint8_t protocol = 17;
  uint16_t identification = 0x1234;
  bool more_fragments = false;
  uint16_t offset = 0;  // bytes
  uint8_t ttl = 64;
  Frame options;  // padded to whole words by the caller
};

inline Frame ipv4(const Ipv4Fields& h, const Frame& payload) {
  Frame f;
  f.push_back(static_cast<uint8_t>(0x40 | ((20 + h.options.size()) / 4)));
  f.push_back(0);
  put16(f, static_cast<uint16_t>(20 + h.options.size() + payload.size()));
  put16(f, h.identification);
  put16(f, static_cast<uint16_t>((h.more_fragments ? 0x2000 : 0) | h.offset / 8));
  f.push_back(h.ttl);
  f.push_back(h.protocol);
  put16(f, 0);
  put32(f, h.source.value);
  put32(f, h.destination.value);
  append(f, h.options);
  set16(f, 10, internet_checksum(f));
  append(f, payload);
  return f;
}

inline uint32_t pseudo_header_sum(Ipv4Address source, Ipv4Address destination, uint8_t protocol,
                                  size_t length) {
  return (source.value >> 16) + (source.value & 0xffff) + (destination.value >> 16) +
         (destination.value & 0xffff) + protocol + static_cast<uint32_t>(length);
}

inline Frame udp(Ipv4Address source, uint16_t source_port, Ipv4Address destination, uint16_t destination_port,
                 const Frame& data, bool with_checksum = true) {
  Frame f;
  put16(f, source_port);
  put16(f, destination_port);
  put16(f, static_cast<uint16_t>(8 + data.size()));
  put16(f, 0);
  append(f, data);
  if (with_checksum) {
    uint16_t sum = internet_checksum(f, pseudo_header_sum(source, destination, 17, f.size()));
    set16(f, 6, sum == 0 ? 0xffff : sum);
  }
  return f;
}

inline Frame icmp(uint8_t type, uint8_t code, uint32_t rest, const Frame& data) {
  Frame f{type, code, 0, 0};
  put32(f, rest);
  append(f, data);
  set16(f, 2, internet_checksum(f));
  return f;
}

// A whole frame from the peer: Ethernet, IPv4 and UDP.
inline Frame udp_frame(MacAddress from_mac, Ipv4Address source, uint16_t source_port, MacAddress to_mac,
                       Ipv4Address destination, uint16_t destination_port, const Frame& data) {
  return ethernet(to_mac, from_mac, 0x0800,
                  ipv4(Ipv4Fields{.source = source, .destination = destination, .protocol = 17},
                       udp(source, source_port, destination, destination_port, data)));
}

// The same as whole frames of at most 1514 bytes: IPv4 fragments of 1480
// payload bytes.
inline std::vector<Frame> udp_fragments(MacAddress from_mac, Ipv4Address source, uint16_t source_port,
                                        MacAddress to_mac, Ipv4Address destination, uint16_t destination_port,
                                        const Frame& data, uint16_t identification = 0x4321) {
  Frame whole = udp(source, source_port, destination, destination_port, data);
  std::vector<Frame> frames;
  for (size_t at = 0; at < whole.size(); at += 1480) {
    size_t n = whole.size() - at < 1480 ? whole.size() - at : 1480;
    Frame piece(whole.begin() + static_cast<std::ptrdiff_t>(at),
                whole.begin() + static_cast<std::ptrdiff_t>(at + n));
    frames.push_back(ethernet(to_mac, from_mac, 0x0800,
                              ipv4(Ipv4Fields{.source = source,
                                              .destination = destination,
                                              .protocol = 17,
                                              .identification = identification,
                                              .more_fragments = at + n < whole.size(),
                                              .offset = static_cast<uint16_t>(at)},
                                   piece)));
  }
  return frames;
}

// A device whose wire is two queues: frames the test puts in arrive in
// order; frames the stack sends are kept. room limits how many more frames
// the hardware takes.
class FakeDevice : public Device {
 public:
  std::deque<Frame> incoming;
  std::vector<Frame> sent;
  size_t room = SIZE_MAX;

  void deliver(const Frame& f) {
    // Longer frames never come from a device.
    if (f.size() <= kMaxFrameSize) incoming.push_back(f);
  }
  std::vector<Frame> take_sent() {
    std::vector<Frame> out;
    out.swap(sent);
    return out;
  }

 protected:
  size_t receive_frame(uint8_t* out) override {
    if (incoming.empty()) return 0;
    Frame f = incoming.front();
    incoming.pop_front();
    for (size_t i = 0; i < f.size(); ++i) out[i] = f[i];
    return f.size();
  }
  bool transmit_ready() override { return room > 0; }
  bool transmit_frame(const uint8_t* frame, size_t length) override {
    if (room == 0) return false;
    if (room != SIZE_MAX) --room;
    sent.emplace_back(frame, frame + length);
    return true;
  }
};

// What a sent frame says, read with plain offsets (no options are sent).
struct SentPacket {
  MacAddress destination_mac;
  uint16_t ether_type = 0;
  Ipv4Address source;
  Ipv4Address destination;
  uint8_t protocol = 0;
  uint16_t identification = 0;
  bool more_fragments = false;
  uint16_t offset = 0;
  Frame payload;  // the IPv4 payload (or the ARP packet)
};

inline SentPacket read_sent(const Frame& f) {
  SentPacket p;
  p.destination_mac = MacAddress::load(f.data());
  p.ether_type = get16(f, 12);
  if (p.ether_type == 0x0806) {
    p.payload.assign(f.begin() + 14, f.begin() + 42);
    return p;
  }
  size_t total = get16(f, 16);
  p.identification = get16(f, 18);
  p.more_fragments = (f[20] & 0x20) != 0;
  p.offset = static_cast<uint16_t>((get16(f, 20) & 0x1fff) * 8);
  p.protocol = f[23];
  p.source = Ipv4Address::load(f.data() + 26);
  p.destination = Ipv4Address::load(f.data() + 30);
  p.payload.assign(f.begin() + 34, f.begin() + 14 + static_cast<std::ptrdiff_t>(total));
  return p;
}

}  // namespace kernel::net::testing
