/*
 * Drives an Interface through its poll with a fake device and checks what it sends, delivers to
 * sockets, drops or holds back. Each test queues frames from a peer or datagrams on a socket,
 * polls, and then compares the frames the device collected with ones built by hand. Nothing
 * happens between polls: deliver and send only fill queues, and the clock is a field the tests
 * advance themselves. The cases run from ARP and echo through UDP, loopback and registered
 * protocols to the limits on work and on addresses.
 */
#include "kernel/net/interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/fd/file_object.h"
#include "kernel/net/tests/frames.h"
#include "kernel/net/udp_socket.h"

namespace kernel::net::tests::interface_test {
namespace {

using namespace kernel::net::testing;

const Ipv4Address kOurIp = ip(10, 0, 2, 15);
const Ipv4Address kGatewayIp = ip(10, 0, 2, 2);
const Ipv4Address kPeerIp = ip(10, 0, 2, 7);
const Ipv4Address kFarIp = ip(93, 184, 216, 34);

// An interface at 10.0.2.15/24 behind 10.0.2.2, a fake wire, a socket set,
// and verbs for what a peer does on the wire.
class InterfaceTest : public ::testing::Test {
 protected:
  InterfaceTest() : iface_(kOurMac, 42) {
    iface_.set_address(Ipv4Cidr{kOurIp, 24});
    iface_.set_default_route(kGatewayIp);
    device_.set_own_address(kOurIp);
  }

  void poll() { iface_.poll(now_, device_, sockets_); }
  void deliver(const Frame& f) { device_.deliver(f); }
  // Takes the frames off the device, so each call shows only what was sent since the one before.
  // Padding doesn't appear in an IPv4 payload, because read_sent goes by the header's total
  // length.
  std::vector<SentPacket> sent() {
    std::vector<SentPacket> out;
    for (const Frame& f : device_.take_sent()) {
      EXPECT_GE(f.size(), 60u) << "frames are padded to Ethernet's minimum";
      out.push_back(read_sent(f));
    }
    return out;
  }
  // Port 0 leaves the socket unbound. The socket is handed to sockets_ and the tests never delete
  // it; the returned pointer is for calling it directly.
  UdpSocket* udp_socket(uint16_t port) {
    auto* s = new UdpSocket;
    EXPECT_TRUE(s->init());
    if (port != 0) {
      EXPECT_TRUE(s->bind(port));
    }
    SocketHandle h;
    EXPECT_TRUE(sockets_.add(s, &h));
    return s;
  }
  // The peer at kPeerIp answers our ARP requests (so later frames go to it).
  void peer_known(Ipv4Address peer = kPeerIp, MacAddress mac = kPeerMac) {
    deliver(ethernet(kOurMac, mac, 0x0806, arp(2, mac, peer, kOurMac, kOurIp)));
    poll();
    (void)sent();
  }
  static std::string text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

  Interface iface_;
  FakeDevice device_;
  SocketSet sockets_;
  uint64_t now_ = 1'000'000;
};

TEST_F(InterfaceTest, AnswersArpForItsOwnAddressOnlyAndLearnsTheAsker) {
  deliver(
      ethernet(MacAddress::broadcast(), kPeerMac, 0x0806, arp(1, kPeerMac, kPeerIp, MacAddress{}, kOurIp)));
  deliver(ethernet(MacAddress::broadcast(), kPeerMac, 0x0806,
                   arp(1, kPeerMac, kPeerIp, MacAddress{}, ip(10, 0, 2, 99))));
  poll();
  std::vector<SentPacket> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination_mac, kPeerMac);
  EXPECT_EQ(out[0].payload, arp(2, kOurMac, kOurIp, kPeerMac, kPeerIp));
  MacAddress m;
  ASSERT_TRUE(iface_.neighbours().lookup(kPeerIp, now_, &m));
  EXPECT_EQ(m, kPeerMac);
}

TEST_F(InterfaceTest, AnswersEchoRequestsToItsAddressWithTheSameIdentifierAndData) {
  Frame data = bytes_of("abcdefgh-ping");
  deliver(ethernet(
      kOurMac, kPeerMac, 0x0800,
      ipv4({.source = kPeerIp, .destination = kOurIp, .protocol = 1}, icmp(8, 0, 0x12340001, data))));
  // Not answered: a broadcast echo, a damaged checksum, an echo reply.
  deliver(ethernet(MacAddress::broadcast(), kPeerMac, 0x0800,
                   ipv4({.source = kPeerIp, .destination = ip(10, 0, 2, 255), .protocol = 1},
                        icmp(8, 0, 0x12340002, data))));
  Frame bad = icmp(8, 0, 0x12340003, data);
  // Byte 9 is the second data byte, after the 8-byte ICMP header. Its checksum no longer matches,
  // while ipv4() computes the IP header's afterwards, so the packet is still valid at that level.
  bad[9] ^= 1;
  deliver(ethernet(kOurMac, kPeerMac, 0x0800,
                   ipv4({.source = kPeerIp, .destination = kOurIp, .protocol = 1}, bad)));
  deliver(ethernet(kOurMac, kPeerMac, 0x0800,
                   ipv4({.source = kPeerIp, .destination = kOurIp, .protocol = 1}, icmp(0, 0, 1, data))));
  poll();
  std::vector<SentPacket> out = sent();
  ASSERT_EQ(out.size(), 1u) << "the peer was learnt from the request: no ARP first";
  EXPECT_EQ(out[0].destination_mac, kPeerMac);
  EXPECT_EQ(out[0].source, kOurIp);
  EXPECT_EQ(out[0].destination, kPeerIp);
  EXPECT_EQ(out[0].protocol, 1);
  // icmp() computes a new checksum for type 0, so this also checks that the reply's checksum fits
  // the changed type.
  EXPECT_EQ(out[0].payload, icmp(0, 0, 0x12340001, data));
  EXPECT_EQ(iface_.counters().echo_replies, 1u);
}

TEST_F(InterfaceTest, FragmentedEchoIsReassembledAndAnsweredInFragments) {
  Frame data(4000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Frame message = icmp(8, 0, 0x00090009, data);
  // With its 8-byte header the message is 4008 bytes and goes out as 1480, 1480 and 1048. 1480 is
  // a multiple of 8, as it must be because fragment offsets are stored in units of 8 bytes.
  for (size_t at = 0; at < message.size(); at += 1480) {
    size_t n = std::min<size_t>(1480, message.size() - at);
    Frame piece(message.begin() + static_cast<std::ptrdiff_t>(at),
                message.begin() + static_cast<std::ptrdiff_t>(at + n));
    deliver(ethernet(kOurMac, kPeerMac, 0x0800,
                     ipv4({.source = kPeerIp,
                           .destination = kOurIp,
                           .protocol = 1,
                           .identification = 77,
                           .more_fragments = at + n < message.size(),
                           .offset = static_cast<uint16_t>(at)},
                          piece)));
  }
  poll();
  std::vector<SentPacket> out = sent();
  ASSERT_EQ(out.size(), 3u);
  Frame reply(message.size());
  size_t covered = 0;
  for (const SentPacket& p : out) {
    EXPECT_EQ(p.identification, out[0].identification);
    // Comparing addresses picks out the last element: every fragment but that one must announce
    // more.
    EXPECT_EQ(p.more_fragments, &p != &out.back());
    EXPECT_EQ(p.offset % 8, 0);
    // Stops the test before a wrong offset could make the copy below write past the end of reply.
    ASSERT_LE(p.offset + p.payload.size(), reply.size());
    std::copy(p.payload.begin(), p.payload.end(), reply.begin() + p.offset);
    covered += p.payload.size();
  }
  // The sum together with the byte comparison rules out both gaps and overlaps.
  EXPECT_EQ(covered, message.size());
  EXPECT_EQ(reply, icmp(0, 0, 0x00090009, data));
}

// Lives outside the test so that a lambda without captures can count in it. It keeps its value
// between tests, hence the reset before use.
int readiness_notes = 0;

TEST_F(InterfaceTest, UdpGoesToTheBoundSocketAndAClosedPortIsAnswered) {
  readiness_notes = 0;
  fd::set_readiness_notifier([] { ++readiness_notes; });
  UdpSocket* s = udp_socket(5353);
  poll();
  EXPECT_EQ(readiness_notes, 0) << "nothing changed";
  deliver(udp_frame(kPeerMac, kPeerIp, 40000, kOurMac, kOurIp, 5353, bytes_of("hello")));
  deliver(udp_frame(kPeerMac, kPeerIp, 40000, kOurMac, kOurIp, 5354, bytes_of("nobody")));
  // A broadcast to a closed port is not answered.
  deliver(udp_frame(kPeerMac, kPeerIp, 40000, MacAddress::broadcast(), ip(255, 255, 255, 255), 5354,
                    bytes_of("x")));
  poll();
  Endpoint from;
  Bytes data;
  ASSERT_TRUE(s->peek_received(&from, &data));
  EXPECT_EQ(text(data), "hello");
  EXPECT_EQ(from, (Endpoint{kPeerIp, 40000}));
  // Three datagrams arrive in this poll, yet the notifier runs once.
  EXPECT_EQ(readiness_notes, 1) << "waits for readiness look again once per poll";
  EXPECT_EQ(s->events(), 1u);
  // Removes the notifier so that later tests don't run it.
  fd::set_readiness_notifier(nullptr);
  std::vector<SentPacket> out = sent();
  // One frame also means that no ARP request came first: the peer's MAC was learnt from its own
  // datagrams.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].protocol, 1);
  const Frame& m = out[0].payload;
  // Type 3 with code 3 is "port unreachable".
  EXPECT_EQ(m[0], 3);
  EXPECT_EQ(m[1], 3);
  // The quote: the original header and the first 8 bytes of its payload.
  Frame original = ipv4({.source = kPeerIp, .destination = kOurIp, .protocol = 17},
                        udp(kPeerIp, 40000, kOurIp, 5354, bytes_of("nobody")));
  // The quote starts after the 8-byte ICMP header and is 20 + 8 = 28 bytes long. The rebuilt
  // original matches byte for byte because udp_frame uses the same default identification and TTL.
  EXPECT_EQ(Frame(m.begin() + 8, m.end()), Frame(original.begin(), original.begin() + 28));
}

TEST_F(InterfaceTest, SendingAsksForTheNextHopAndKeepsTheDatagramUntilTheAnswer) {
  UdpSocket* s = udp_socket(1000);
  Frame payload = bytes_of("to the peer");
  ASSERT_EQ(s->send(payload.data(), payload.size(), {kPeerIp, 2000}), UdpSocket::SendStatus::Queued);
  Frame far = bytes_of("far away");
  ASSERT_EQ(s->send(far.data(), far.size(), {kFarIp, 53}), UdpSocket::SendStatus::Queued);
  poll();
  std::vector<SentPacket> out = sent();
  // Two datagrams wait, but only the first one's next hop is asked for; the second waits behind
  // it, and its gateway is requested only once the first has left.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ether_type, 0x0806);
  EXPECT_EQ(out[0].destination_mac, MacAddress::broadcast());
  EXPECT_EQ(out[0].payload, arp(1, kOurMac, kOurIp, MacAddress{}, kPeerIp));
  // Polls within the second do not ask again.
  now_ += 500'000;
  poll();
  EXPECT_TRUE(sent().empty());
  deliver(ethernet(kOurMac, kPeerMac, 0x0806, arp(2, kPeerMac, kPeerIp, kOurMac, kOurIp)));
  poll();
  out = sent();
  ASSERT_EQ(out.size(), 2u) << "the datagram, then the request for the gateway";
  EXPECT_EQ(out[0].destination_mac, kPeerMac);
  EXPECT_EQ(out[0].payload, udp(kOurIp, 1000, kPeerIp, 2000, payload));
  EXPECT_EQ(out[1].payload, arp(1, kOurMac, kOurIp, MacAddress{}, kGatewayIp));
  deliver(ethernet(kOurMac, kGatewayMac, 0x0806, arp(2, kGatewayMac, kGatewayIp, kOurMac, kOurIp)));
  poll();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination_mac, kGatewayMac);
  // The IP destination stays the far host while the frame goes to the gateway's MAC.
  EXPECT_EQ(out[0].destination, kFarIp);
  EXPECT_EQ(s->queued_to_send(), 0u);
}

TEST_F(InterfaceTest, UnsendableDatagramsAreDroppedAndAFullDeviceHoldsThemBack) {
  UdpSocket* s = udp_socket(1000);
  Frame d = bytes_of("d");
  // Unanswered ARP: the datagram goes after three seconds, asked for once a second.
  ASSERT_EQ(s->send(d.data(), 1, {ip(10, 0, 2, 99), 7}), UdpSocket::SendStatus::Queued);
  size_t requests = 0;
  // 32 polls 100 ms apart cover 0 to 3.1 s, just past the moment when the datagram is given up.
  // Every frame counted is a request, as the datagram itself can't leave.
  for (int i = 0; i <= 31; ++i) {
    poll();
    requests += sent().size();
    now_ += 100'000;
  }
  EXPECT_EQ(requests, 4u) << "at 0, 1, 2 and 3 s; dropped at 3 s";
  EXPECT_EQ(s->queued_to_send(), 0u);

  // No route at all: dropped at once.
  iface_.remove_default_route();
  ASSERT_EQ(s->send(d.data(), 1, {kFarIp, 7}), UdpSocket::SendStatus::Queued);
  poll();
  EXPECT_EQ(s->queued_to_send(), 0u);
  EXPECT_TRUE(sent().empty());

  // A device without room keeps the datagrams queued, in order.
  peer_known();
  // The peer has to be known by now; otherwise an ARP request would use up some of the room that
  // the next steps count.
  device_.room = 0;
  for (char c : std::string("abc")) {
    Frame one{static_cast<uint8_t>(c)};
    ASSERT_EQ(s->send(one.data(), 1, {kPeerIp, 7}), UdpSocket::SendStatus::Queued);
  }
  poll();
  EXPECT_EQ(s->queued_to_send(), 3u);
  // Two of the three leave and the third stays queued until there's room again.
  device_.room = 2;
  poll();
  EXPECT_EQ(s->queued_to_send(), 1u);
  device_.room = SIZE_MAX;
  poll();
  std::vector<SentPacket> out = sent();
  ASSERT_EQ(out.size(), 3u);
  // Each datagram has one data byte, so the last payload byte tells which one it was.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].payload.back(), "abc"[i]);

  // Refusals that no wait can clear.
  UdpSocket* unbound = udp_socket(0);
  EXPECT_EQ(unbound->send(d.data(), 1, {kPeerIp, 7}), UdpSocket::SendStatus::Unbound);
  EXPECT_EQ(s->send(d.data(), 1, {Ipv4Address{}, 7}), UdpSocket::SendStatus::BadAddress);
  EXPECT_EQ(s->send(d.data(), 1, {kPeerIp, 0}), UdpSocket::SendStatus::BadAddress);
  Frame huge(UdpSocket::kMaxPayload + 1);
  EXPECT_EQ(s->send(huge.data(), huge.size(), {kPeerIp, 7}), UdpSocket::SendStatus::TooLarge);
}

TEST_F(InterfaceTest, DatagramsToItselfComeBackWithoutTouchingTheDevice) {
  UdpSocket* a = udp_socket(1000);
  UdpSocket* b = udp_socket(2000);
  // Larger than one Ethernet frame can carry, and it must still arrive as one datagram.
  Frame big(3000, 0x5c);
  ASSERT_EQ(a->send(big.data(), big.size(), {kOurIp, 2000}), UdpSocket::SendStatus::Queued);
  Frame small = bytes_of("lo");
  ASSERT_EQ(a->send(small.data(), small.size(), {ip(127, 0, 0, 1), 2000}), UdpSocket::SendStatus::Queued);
  poll();  // sends onto the loopback queue
  poll();  // receives from it
  EXPECT_TRUE(device_.sent.empty());
  Endpoint from;
  Bytes data;
  ASSERT_TRUE(b->peek_received(&from, &data));
  EXPECT_EQ(Frame(data.data, data.data + data.size), big);
  EXPECT_EQ(from, (Endpoint{kOurIp, 1000}));
  // Peeking leaves the datagram at the front, so it must be popped before the second one can be
  // seen.
  b->pop_received();
  ASSERT_TRUE(b->peek_received(&from, &data));
  EXPECT_EQ(text(data), "lo");
  EXPECT_TRUE(device_.loopback().empty());
}

Ipv4Header last_tcp_header;
int tcp_packets = 0;
int tcp_polls = 0;
// Copies the header so that the test can look at its fields after the poll has returned.
void record_tcp(PollContext&, const Ipv4Header& h) {
  last_tcp_header = h;
  ++tcp_packets;
}
// Sends one segment on every poll, as an upper protocol's timers would.
void poll_tcp(PollContext& context) {
  ++tcp_polls;
  uint8_t segment[20] = {1, 2, 3};
  Bytes part{segment, sizeof segment};
  EXPECT_EQ(context.send_ipv4(ip(10, 0, 2, 15), ip(10, 0, 2, 7), kProtocolTcp, &part, 1), SendResult::Sent);
}

TEST_F(InterfaceTest, ARegisteredProtocolGetsItsPacketsAndPollsAndAnUnknownOneIsRefused) {
  tcp_packets = 0;
  tcp_polls = 0;
  iface_.set_protocol(kProtocolTcp, Ipv4Protocol{record_tcp, poll_tcp});
  Frame segment = bytes_of("0123456789abcdefghij");
  deliver(ethernet(kOurMac, kPeerMac, 0x0800,
                   ipv4({.source = kPeerIp, .destination = kOurIp, .protocol = 6}, segment)));
  deliver(ethernet(kOurMac, kPeerMac, 0x0800,
                   ipv4({.source = kPeerIp, .destination = kOurIp, .protocol = 99}, segment)));
  poll();
  ASSERT_EQ(tcp_packets, 1);
  EXPECT_EQ(last_tcp_header.source, kPeerIp);
  EXPECT_EQ(last_tcp_header.payload.size, segment.size());
  EXPECT_EQ(tcp_polls, 1);
  std::vector<SentPacket> out = sent();
  // The refusal of protocol 99 comes first and the segment from poll_tcp second, in the order in
  // which the poll works.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload[0], 3);
  EXPECT_EQ(out[0].payload[1], 2) << "protocol unreachable";
  EXPECT_EQ(out[1].protocol, kProtocolTcp);
  EXPECT_EQ(out[1].destination_mac, kPeerMac);
  EXPECT_EQ(out[1].payload, Frame({1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(InterfaceTest, FramesForOthersAreDroppedAndBeforeAnAddressUdpIsTakenForAny) {
  UdpSocket* s = udp_socket(68);
  // Another host's MAC, another host's address, a martian source.
  deliver(udp_frame(kPeerMac, kPeerIp, 67, kGatewayMac, kOurIp, 68, bytes_of("1")));
  deliver(udp_frame(kPeerMac, kPeerIp, 67, kOurMac, ip(10, 0, 2, 16), 68, bytes_of("2")));
  deliver(udp_frame(kPeerMac, ip(224, 0, 0, 1), 67, kOurMac, kOurIp, 68, bytes_of("3")));
  poll();
  EXPECT_FALSE(s->can_receive());
  // Counts each of the three, so none was merely left unread by the socket.
  EXPECT_EQ(iface_.counters().frames_dropped, 3u);

  // Ports 67 and 68 are DHCP's. A host without an address must accept an offer sent to the address
  // it doesn't hold yet, so the destination check is relaxed in this state.
  iface_.clear_addresses();
  deliver(udp_frame(kGatewayMac, kGatewayIp, 67, kOurMac, ip(10, 0, 2, 15), 68, bytes_of("offer")));
  poll();
  EXPECT_TRUE(s->can_receive());
}

TEST_F(InterfaceTest, OnePollTakesABoundedNumberOfFrames) {
  // Ten frames more than one poll takes. Exactly those ten remain after the first poll, so a flood
  // of frames can't keep a single call busy without end.
  for (size_t i = 0; i < Interface::kFramesPerPoll + 10; ++i) {
    deliver(ethernet(kOurMac, kPeerMac, 0x88b5, {1, 2, 3}));
  }
  poll();
  EXPECT_EQ(device_.incoming.size(), 10u);
  poll();
  EXPECT_TRUE(device_.incoming.empty());
}

TEST_F(InterfaceTest, AddressAndRouteListsKeepTheirLimits) {
  EXPECT_TRUE(iface_.add_address(Ipv4Cidr{ip(192, 168, 1, 5), 24}));
  // The fixture has already set one address, so the second fits and the third is refused.
  EXPECT_FALSE(iface_.add_address(Ipv4Cidr{ip(192, 168, 2, 5), 24}));
  // An address in the destination's own subnet is preferred; for a destination in neither subnet,
  // as with kFarIp, the first address is used.
  EXPECT_EQ(iface_.source_for(ip(192, 168, 1, 77)), ip(192, 168, 1, 5));
  EXPECT_EQ(iface_.source_for(kFarIp), kOurIp);
  iface_.set_default_route(ip(10, 0, 2, 3));
  Ipv4Address gw;
  ASSERT_TRUE(iface_.default_gateway(&gw));
  EXPECT_EQ(gw, ip(10, 0, 2, 3)) << "a new default route replaces the old one";
  iface_.remove_default_route();
  EXPECT_FALSE(iface_.default_gateway(&gw));
  iface_.clear_addresses();
  // With no address left, the result is the zero address rather than a stale one.
  EXPECT_EQ(iface_.source_for(kFarIp), Ipv4Address{});
}

}  // namespace
}  // namespace kernel::net::tests::interface_test
