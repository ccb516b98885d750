/*
 * Checks the packet parsers and header writers against frames put together by plain builder
 * helpers. A protocol's test builds a good frame, parses it and compares the fields, then cuts or
 * damages a copy and expects a refusal. The writers are checked the other way, by comparing their
 * bytes with the builder's for the same fields. Parsers get a pointer and a size through Bytes, so
 * the frame behind them stays in a named variable while results are read. The tests share nothing
 * but the two constant addresses.
 */
#include "kernel/net/packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/net/tests/frames.h"

namespace kernel::net::tests::packets_test {
namespace {

using namespace kernel::net::testing;

Bytes view(const Frame& f) { return Bytes{f.data(), f.size()}; }

const Ipv4Address kA = ip(10, 0, 2, 15);
const Ipv4Address kB = ip(10, 0, 2, 2);

TEST(Checksum, MatchesThePlainSumOverOddAndEvenPiecesAndFoldsCarries) {
  // RFC 1071's example words, then lengths that end in an odd byte and
  // sums that carry many times.
  std::vector<Frame> cases = {
      {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0xff}, {}, Frame(4001, 0xff), Frame(999, 0x80)};
  for (const Frame& f : cases) {
    Checksum whole;
    whole.add(f.data(), f.size());
    EXPECT_EQ(whole.finish(), internet_checksum(f)) << f.size();
    // In two pieces split at an even offset.
    size_t half = f.size() / 4 * 2;
    // The expression f.size() / 4 * 2 is even for any size: 4001 bytes split into 2000 and 2001,
    // 999 into 498 and 501, a single byte into 0 and 1. An odd byte can therefore only end the
    // last piece, and the 16-bit words pair up as they do in the whole.
    Checksum pieces;
    pieces.add(f.data(), half);
    pieces.add(f.data() + half, f.size() - half);
    EXPECT_EQ(pieces.finish(), internet_checksum(f)) << f.size();
  }
  // A netmask must be ones followed by zeros. Zero is a valid mask with prefix 0, so refusal needs
  // the separate value -1.
  EXPECT_EQ(prefix_of_netmask(0xffffff00), 24);
  EXPECT_EQ(prefix_of_netmask(0), 0);
  EXPECT_EQ(prefix_of_netmask(0xffffffff), 32);
  EXPECT_EQ(prefix_of_netmask(0xff00ff00), -1);
  EXPECT_EQ(prefix_of_netmask(0x00ffffff), -1);
}

TEST(Addresses, ClassesNetworksAndTheSocketCallsByteOrder) {
  EXPECT_TRUE(ip(0, 0, 0, 0).is_unicast());
  EXPECT_TRUE(ip(10, 0, 0, 5).is_unicast());
  EXPECT_FALSE(ip(224, 0, 0, 1).is_unicast());
  EXPECT_FALSE(ip(239, 255, 255, 250).is_unicast());
  EXPECT_FALSE(ip(255, 255, 255, 255).is_unicast());
  EXPECT_TRUE(ip(127, 0, 0, 1).is_loopback());

  Ipv4Cidr net{ip(10, 0, 2, 15), 24};
  EXPECT_TRUE(net.contains(ip(10, 0, 2, 200)));
  EXPECT_FALSE(net.contains(ip(10, 0, 3, 1)));
  EXPECT_TRUE(net.is_network_broadcast(ip(10, 0, 2, 255)));
  // A /32 has no host bits, so its one address would look like "all host bits set"; it must still
  // not count as a broadcast.
  EXPECT_FALSE((Ipv4Cidr{ip(10, 0, 2, 15), 32}).is_network_broadcast(ip(10, 0, 2, 15)));
  // Prefix 0 matches any address. It is an edge case for the mask, because shifting a 32-bit value
  // by 32 is undefined in C++.
  EXPECT_TRUE((Ipv4Cidr{ip(1, 2, 3, 4), 0}).contains(ip(200, 1, 1, 1)));

  // Network order is the octets in memory order.
  Ipv4Address a = ip(192, 168, 249, 2);
  uint32_t n = a.to_network();
  // Looking at the value byte by byte makes the check independent of the host's own byte order.
  const auto* p = reinterpret_cast<const uint8_t*>(&n);
  EXPECT_EQ((Frame{p[0], p[1], p[2], p[3]}), (Frame{192, 168, 249, 2}));
  EXPECT_EQ(Ipv4Address::from_network(n), a);
}

TEST(Ethernet, ParsesTheHeaderAndRefusesRunts) {
  Frame f = ethernet(kOurMac, kPeerMac, 0x0806, {1, 2, 3});
  EthernetFrame e;
  ASSERT_TRUE(parse_ethernet(view(f), &e));
  EXPECT_EQ(e.destination, kOurMac);
  EXPECT_EQ(e.source, kPeerMac);
  EXPECT_EQ(e.ether_type, 0x0806);
  EXPECT_EQ(e.payload.size, 3u);
  // Each length from 0 to 13 is short of the 14-byte header, even though the bytes that are there
  // are good.
  for (size_t n = 0; n < 14; ++n) EXPECT_FALSE(parse_ethernet(Bytes{f.data(), n}, &e)) << n;
  EXPECT_FALSE(parse_ethernet(Bytes{}, &e));

  uint8_t out[14];
  write_ethernet_header(out, kOurMac, kPeerMac, 0x0806);
  EXPECT_EQ(Frame(out, out + 14), Frame(f.begin(), f.begin() + 14));
}

TEST(Arp, ParsesRequestsAndRepliesOfIpv4OverEthernetOnly) {
  Frame good = arp(1, kPeerMac, kB, MacAddress{}, kA);
  ArpPacket a;
  ASSERT_TRUE(parse_arp(view(good), &a));
  EXPECT_EQ(a.operation, kArpRequest);
  EXPECT_EQ(a.sender_mac, kPeerMac);
  EXPECT_EQ(a.sender_ip, kB);
  EXPECT_EQ(a.target_ip, kA);

  uint8_t out[kArpSize];
  // Writing back the parsed packet must give the same bytes, which also checks the fields not
  // compared one by one above, such as the target MAC.
  write_arp(out, a);
  EXPECT_EQ(Frame(out, out + kArpSize), good);

  struct Case {
    const char* what;
    std::function<void(Frame&)> damage;
  };
  // Each case breaks one field and leaves the rest good, so a refusal can only come from that
  // field. Bytes 0-1 hold the hardware type, 2-3 the protocol type, 4 and 5 the address sizes and
  // 6-7 the operation; f[2] = 0x86, for example, turns 0x0800 into 0x8600.
  std::vector<Case> bad = {
      {"short", [](Frame& f) { f.resize(27); }},        {"hardware type", [](Frame& f) { f[1] = 6; }},
      {"protocol type", [](Frame& f) { f[2] = 0x86; }}, {"hardware size", [](Frame& f) { f[4] = 8; }},
      {"protocol size", [](Frame& f) { f[5] = 16; }},   {"operation 3", [](Frame& f) { f[7] = 3; }},
      {"operation 0", [](Frame& f) { f[7] = 0; }},
  };
  for (const Case& c : bad) {
    Frame f = good;
    c.damage(f);
    EXPECT_FALSE(parse_arp(view(f), &a)) << c.what;
  }
}

TEST(Ipv4, ParsesFieldsOptionsAndFragmentsAndCutsPadding) {
  // Four option bytes make the header 24 bytes, and eight payload bytes make the total 32. The
  // offset is given in bytes and must be a multiple of 8, as the header stores it in 8-byte units:
  // 1480 is stored as 185.
  Ipv4Fields fields{.source = kB,
                    .destination = kA,
                    .protocol = 6,
                    .identification = 0xbeef,
                    .more_fragments = true,
                    .offset = 1480,
                    .ttl = 3,
                    .options = {0x94, 0x04, 0x00, 0x00}};  // router alert
  Frame packet = ipv4(fields, {9, 8, 7, 6, 5, 4, 3, 2});
  packet.insert(packet.end(), 10, 0);  // Ethernet padding after the packet
  Ipv4Header h;
  ASSERT_TRUE(parse_ipv4(view(packet), &h));
  EXPECT_EQ(h.header_size, 24);
  EXPECT_EQ(h.total_size, 32);
  EXPECT_EQ(h.identification, 0xbeef);
  EXPECT_TRUE(h.more_fragments);
  EXPECT_EQ(h.fragment_offset, 1480);
  EXPECT_TRUE(h.is_fragment());
  EXPECT_EQ(h.ttl, 3);
  EXPECT_EQ(h.protocol, 6);
  EXPECT_EQ(h.source, kB);
  EXPECT_EQ(h.destination, kA);
  // The frame is now 42 bytes long, so a payload of 8 shows that the size comes from the header's
  // total (32 - 24) and not from the bytes handed in.
  ASSERT_EQ(h.payload.size, 8u);
  EXPECT_EQ(h.payload.data[0], 9);

  // Our own header for the same fields matches the plain builder's bytes.
  Ipv4Header mine;
  mine.identification = 0xbeef;
  mine.more_fragments = true;
  mine.fragment_offset = 1480;
  mine.ttl = 3;
  mine.protocol = 6;
  mine.source = kB;
  mine.destination = kA;
  uint8_t out[20];
  write_ipv4_header(out, mine, 8);
  // The writer makes a 20-byte header without options, so the builder's packet is brought to the
  // same shape. It has no payload, hence the total is set by hand to 20 + 8 = 28. The checksum
  // field must be zero while the new sum is taken.
  fields.options.clear();
  Frame plain = ipv4(fields, {});
  set16(plain, 2, 28);
  set16(plain, 10, 0);
  set16(plain, 10, internet_checksum(plain));
  EXPECT_EQ(Frame(out, out + 20), plain);
}

TEST(Ipv4, RefusesEveryMalformedHeader) {
  const Frame base = ipv4(Ipv4Fields{.source = kB, .destination = kA, .options = {1, 1, 1, 0}}, {1, 2, 3, 4});
  // Recomputes the header checksum after damage, so that the parser refuses the damaged field
  // itself and not merely a stale checksum. The header length comes from the low four bits of byte
  // 0, in 4-byte words; a header longer than the frame is left as it is.
  auto refix = [](Frame& f) {
    size_t header = size_t{f[0] & 0xfu} * 4;
    set16(f, 10, 0);
    if (header <= f.size()) set16(f, 10, internet_checksum(Frame(f.begin(), f.begin() + header)));
  };
  struct Case {
    const char* what;
    std::function<void(Frame&)> damage;
    bool fix_checksum;
  };
  // The base has a 24-byte header and a total of 28. A total of 20 is thus below the header and 29
  // one past the bytes, while 0x4f claims a 60-byte header. Options start at byte 20: a length of
  // 8 there runs past byte 23, and lengths 0 and 1 cannot cover the type and length bytes
  // themselves. With length 0 a walk over the options would never advance.
  std::vector<Case> bad = {
      {"version 6", [](Frame& f) { f[0] = 0x66; }, true},
      {"header length 4 words", [](Frame& f) { f[0] = 0x44; }, true},
      {"header past the bytes", [](Frame& f) { f[0] = 0x4f; }, false},
      {"total below the header", [](Frame& f) { set16(f, 2, 20); }, true},
      {"total past the bytes", [](Frame& f) { set16(f, 2, 29); }, true},
      {"checksum", [](Frame& f) { f[10] ^= 1; }, false},
      {"option past the header", [](Frame& f) { f[20] = 0x44, f[21] = 8; }, true},
      {"option length 1", [](Frame& f) { f[20] = 0x44, f[21] = 1; }, true},
      {"option length 0", [](Frame& f) { f[20] = 7, f[21] = 0; }, true},
      {"option type without length", [](Frame& f) { f[20] = 1, f[21] = 1, f[22] = 1, f[23] = 7; }, true},
      {"short", [](Frame& f) { f.resize(19); }, false},
  };
  Ipv4Header h;
  Frame ok = base;
  // The undamaged packet must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(parse_ipv4(view(ok), &h));
  for (const Case& c : bad) {
    Frame f = base;
    c.damage(f);
    if (c.fix_checksum) refix(f);
    EXPECT_FALSE(parse_ipv4(view(f), &h)) << c.what;
  }
  // After the end-of-list option anything may follow inside the header.
  Frame end_then_junk = ipv4(Ipv4Fields{.source = kB, .destination = kA, .options = {0, 0x44, 0xff, 9}}, {});
  EXPECT_TRUE(parse_ipv4(view(end_then_junk), &h));
  EXPECT_FALSE(parse_ipv4(Bytes{}, &h));
}

TEST(Icmp, ChecksumCoversHeaderAndDataAndShortMessagesAreRefused) {
  Frame m = icmp(8, 0, 0x00070001, bytes_of("ping data"));
  IcmpMessage parsed;
  ASSERT_TRUE(parse_icmp(view(m), &parsed));
  EXPECT_EQ(parsed.type, 8);
  EXPECT_EQ(parsed.rest, 0x00070001u);
  EXPECT_EQ(parsed.data.size, 9u);

  uint8_t head[8];
  Frame data = bytes_of("ping data");
  write_icmp_header(head, 8, 0, 0x00070001, view(data));
  EXPECT_EQ(Frame(head, head + 8), Frame(m.begin(), m.begin() + 8));

  // The flipped bit lies in the last data byte, outside the 8-byte header, so only a checksum over
  // the data can notice it.
  Frame damaged = m;
  damaged.back() ^= 0x40;
  EXPECT_FALSE(parse_icmp(view(damaged), &parsed));
  EXPECT_FALSE(parse_icmp(Bytes{m.data(), 7}, &parsed));
}

TEST(Udp, LengthAndChecksumAreChecked) {
  Frame d = udp(kB, 53, kA, 40000, bytes_of("answer"));
  UdpDatagram u;
  ASSERT_TRUE(parse_udp(view(d), kB, kA, &u));
  EXPECT_EQ(u.source_port, 53);
  EXPECT_EQ(u.destination_port, 40000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.payload.data), u.payload.size), "answer");

  // The same datagram seen between other addresses fails the pseudo-header.
  EXPECT_FALSE(parse_udp(view(d), kB, ip(10, 0, 2, 16), &u));
  // No checksum at all is allowed.
  Frame unchecked = udp(kB, 53, kA, 40000, bytes_of("x"), false);
  // The source address is deliberately not the one the datagram was built with: with no checksum
  // there is no pseudo-header to compare.
  EXPECT_TRUE(parse_udp(view(unchecked), ip(1, 1, 1, 1), kA, &u));

  struct Case {
    const char* what;
    uint16_t length;
  };
  // Starting from the datagram without a checksum leaves the length as the only reason to refuse.
  // It really has 8 + 1 = 9 bytes, so 7 is below the header and 15 is past the end.
  for (Case c : {Case{"below the header", 7}, Case{"past the bytes", 15}}) {
    Frame f = unchecked;
    set16(f, 4, c.length);
    EXPECT_FALSE(parse_udp(view(f), kB, kA, &u)) << c.what;
  }
  // A length shorter than the bytes (IPv4 padding) keeps only the length.
  Frame padded = udp(kB, 1, kA, 2, bytes_of("ab"));
  padded.push_back(0);
  ASSERT_TRUE(parse_udp(view(padded), kB, kA, &u));
  EXPECT_EQ(u.payload.size, 2u);

  // Our header agrees with the plain builder's, checksum included.
  uint8_t head[8];
  Frame data = bytes_of("answer");
  write_udp_header(head, 53, 40000, view(data), kB, kA);
  EXPECT_EQ(Frame(head, head + 8), Frame(d.begin(), d.begin() + 8));
}

}  // namespace
}  // namespace kernel::net::tests::packets_test
