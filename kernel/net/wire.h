#pragma once
// What every layer of the network stack shares: big-endian fields of the
// wire, link and IPv4 addresses, and the Internet checksum. Addresses are
// kept in host order (first octet in the most significant byte); only the
// socket calls speak network order.

#include <cstddef>
#include <cstdint>

namespace kernel::net {

inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bytes borrowed from a frame or a caller; valid as long as their owner.
struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct MacAddress {
  uint8_t bytes[6] = {};

  static constexpr MacAddress broadcast() { return MacAddress{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}; }
  [[nodiscard]] static MacAddress load(const uint8_t* p) {
    MacAddress m;
    for (int i = 0; i < 6; ++i) m.bytes[i] = p[i];
    return m;
  }
  void store(uint8_t* p) const {
    for (int i = 0; i < 6; ++i) p[i] = bytes[i];
  }
  [[nodiscard]] bool is_broadcast() const { return *this == broadcast(); }
  // The group bit: broadcast and multicast.
  [[nodiscard]] bool is_group() const { return (bytes[0] & 1) != 0; }
  friend bool operator==(const MacAddress&, const MacAddress&) = default;
};

struct Ipv4Address {
  uint32_t value = 0;  // a.b.c.d as a << 24 | b << 16 | c << 8 | d

  static constexpr Ipv4Address from(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Ipv4Address{uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d};
  }
  static constexpr Ipv4Address broadcast() { return Ipv4Address{0xffffffff}; }
  [[nodiscard]] static Ipv4Address load(const uint8_t* p) { return Ipv4Address{load_be32(p)}; }
  // From and to the socket calls' form: the four bytes in memory order.
  [[nodiscard]] static Ipv4Address from_network(uint32_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(&n);
    return load(p);
  }
  [[nodiscard]] uint32_t to_network() const {
    uint32_t n;
    store(reinterpret_cast<uint8_t*>(&n));
    return n;
  }
  void store(uint8_t* p) const { store_be32(p, value); }
  [[nodiscard]] uint8_t octet(int i) const { return static_cast<uint8_t>(value >> (24 - 8 * i)); }

  [[nodiscard]] bool is_unspecified() const { return value == 0; }
  [[nodiscard]] bool is_broadcast() const { return value == 0xffffffff; }
  [[nodiscard]] bool is_multicast() const { return (value >> 28) == 0xe; }
  [[nodiscard]] bool is_loopback() const { return (value >> 24) == 127; }
  // What an interface may take as its own address: neither multicast nor
  // the limited broadcast (0.0.0.0 passes, as "no address yet").
  [[nodiscard]] bool is_unicast() const { return !is_multicast() && !is_broadcast(); }
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

// An address with its prefix length (a.b.c.d/n).
struct Ipv4Cidr {
  Ipv4Address address;
  uint8_t prefix = 0;  // 0 to 32

  [[nodiscard]] uint32_t netmask() const { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  [[nodiscard]] bool contains(Ipv4Address a) const { return ((a.value ^ address.value) & netmask()) == 0; }
  // The directed broadcast of the network; none for /31 and /32.
  [[nodiscard]] bool is_network_broadcast(Ipv4Address a) const {
    return prefix < 31 && contains(a) && (a.value | netmask()) == 0xffffffff;
  }
  friend bool operator==(const Ipv4Cidr&, const Ipv4Cidr&) = default;
};

// The prefix length of a contiguous netmask, or -1 for a mask with holes.
[[nodiscard]] int prefix_of_netmask(uint32_t mask);

// The Internet checksum (RFC 1071): the ones' complement sum of 16-bit
// words, fed in pieces. An odd piece is allowed only as the last one.
class Checksum {
 public:
  void add(const uint8_t* data, size_t length);
  void add16(uint16_t word) { sum_ += word; }
  void add32(uint32_t word) {
    sum_ += word >> 16;
    sum_ += word & 0xffff;
  }
  // The IPv4 pseudo-header of a transport payload of length bytes.
  void add_pseudo_header(Ipv4Address source, Ipv4Address destination, uint8_t protocol, size_t length) {
    add32(source.value);
    add32(destination.value);
    add16(protocol);
    add32(static_cast<uint32_t>(length));
  }
  // The complement of the folded sum, as it goes into a header.
  [[nodiscard]] uint16_t finish() const;

 private:
  uint64_t sum_ = 0;
};

// The checksum over the IPv4 pseudo-header and a transport payload (UDP,
// TCP): 0 when a received payload's checksum field is right.
[[nodiscard]] uint16_t transport_checksum(Ipv4Address source, Ipv4Address destination, uint8_t protocol,
                                          const uint8_t* payload, size_t length);

// The stack's random numbers (identifications, ports, transaction ids):
// xorshift64*, which need only be hard to guess from outside, not secret.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed == 0 ? 0x9e3779b97f4a7c15 : seed) {}
  uint32_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint32_t>((state_ * 0x2545f4914f6cdd1d) >> 32);
  }

 private:
  uint64_t state_;
};

}  // namespace kernel::net
