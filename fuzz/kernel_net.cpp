// The kernel's network stack takes any frames a peer sends: nothing
// crashes or loops, every frame it sends back is one the stack's own
// parsers accept, and the DHCP and DNS clients read any reply to what they
// asked. The first byte picks what the rest feeds:
//   0: frames (each after a 2-byte length) through an interface with a UDP
//      socket, a DHCP client and a DNS client, time moving between frames;
//   1: a DHCP reply to the client's discover (its xid and MAC written in),
//      then the same as the reply to its request (an offer turned ack);
//   2: a DNS response to a query for "db.example.org" (its id written in),
//      and the name at each offset of it.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "kernel/net/dhcp_client.h"
#include "kernel/net/dns_client.h"
#include "kernel/net/interface.h"
#include "kernel/net/udp_socket.h"

namespace {

using namespace kernel::net;

const MacAddress kOurMac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
const Ipv4Address kOurIp = Ipv4Address::from(10, 0, 2, 15);

// A wire of queues; every frame sent must parse as Ethernet with ARP or a
// well-formed IPv4 packet.
class Wire final : public Device {
 public:
  std::deque<std::vector<uint8_t>> incoming;

 protected:
  size_t receive_frame(uint8_t* out) override {
    if (incoming.empty()) return 0;
    std::vector<uint8_t> f = std::move(incoming.front());
    incoming.pop_front();
    for (size_t i = 0; i < f.size(); ++i) out[i] = f[i];
    return f.size();
  }
  bool transmit_ready() override { return true; }
  bool transmit_frame(const uint8_t* frame, size_t length) override {
    EthernetFrame e;
    if (length > kMaxFrameSize || !parse_ethernet(Bytes{frame, length}, &e)) abort();
    if (e.ether_type == kEtherTypeArp) {
      ArpPacket a;
      if (!parse_arp(e.payload, &a)) abort();
    } else {
      Ipv4Header h;
      if (e.ether_type != kEtherTypeIpv4 || !parse_ipv4(e.payload, &h)) abort();
    }
    return true;
  }
};

void frames(const uint8_t* data, size_t size) {
  Interface iface(kOurMac, 7);
  iface.set_address(Ipv4Cidr{kOurIp, 24});
  iface.set_default_route(Ipv4Address::from(10, 0, 2, 2));
  Wire wire;
  wire.set_own_address(kOurIp);
  SocketSet sockets;
  SocketHandle h;
  auto* udp = new UdpSocket;
  if (!udp->init() || !udp->bind(5353) || !sockets.add(udp, &h)) abort();
  if (!sockets.add(new DhcpClient(kOurMac, 3), &h)) abort();
  auto* dns = new DnsClient(Ipv4Address::from(10, 0, 2, 3), 5);
  if (!sockets.add(dns, &h)) abort();
  static const uint8_t kName[] = {2, 'd', 'b', 0};
  size_t query;
  if (!dns->start_query(kName, sizeof kName, 0, &query)) abort();
  uint64_t now = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (length > kMaxFrameSize) length = kMaxFrameSize;
    if (length > size - at) length = size - at;
    wire.incoming.emplace_back(data + at, data + at + length);
    at += length;
    // Echo what the socket got, so that the send path runs on it too.
    Endpoint from;
    Bytes got;
    if (udp->peek_received(&from, &got)) {
      (void)udp->send(got.data, got.size, from);
      udp->pop_received();
    }
    now += 250'000;
    iface.poll(now, wire, sockets);
  }
  iface.poll(now + 20'000'000, wire, sockets);
}

void dhcp(const uint8_t* data, size_t size) {
  DhcpClient client(kOurMac, 11);
  uint8_t out[kDhcpMessageCapacity];
  Ipv4Address to, from;
  for (int round = 0; round < 2 && size > 0; ++round) {
    size_t n = client.message_due(0, out, &to, &from);
    if (n == 0) return;
    client.sent(0);
    std::vector<uint8_t> reply(data, data + size);
    if (reply.size() >= 34) {
      for (int i = 4; i < 8; ++i) reply[i] = out[i];
      kOurMac.store(reply.data() + 28);
    }
    if (round == 1 && reply.size() > 242 && reply[240] == 53 && reply[241] == 1 && reply[242] == kDhcpOffer) {
      reply[242] = kDhcpAck;
    }
    client.receive_message(Bytes{reply.data(), reply.size()}, 0);
    DhcpEvent e = client.poll_event();
    if (e.kind == DhcpEventKind::Configured && e.config.dns_count > kDhcpMaxDnsServers) abort();
    client.advance(uint64_t{1} << 40);
  }
}

void dns(const uint8_t* data, size_t size) {
  static const char kName[] = "db.example.org";
  uint8_t name[kDnsNameCapacity];
  size_t name_size;
  if (!encode_dns_name(kName, sizeof kName - 1, name, &name_size)) abort();
  std::vector<uint8_t> m(data, data + size);
  if (m.size() >= 2) {
    m[0] = 0x12;
    m[1] = 0x34;
  }
  DnsResponse r;
  if (parse_dns_response(Bytes{m.data(), m.size()}, 0x1234, name, name_size, &r) &&
      r.address_count > kDnsMaxAddresses) {
    abort();
  }
  for (size_t at = 0; at < m.size() && at < 300; ++at) {
    uint8_t out[kDnsNameCapacity];
    size_t n, after;
    if (read_dns_name(Bytes{m.data(), m.size()}, at, out, &n, &after) &&
        (n > kDnsNameCapacity || after > m.size() || after <= at)) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      frames(data + 1, size - 1);
      break;
    case 1:
      dhcp(data + 1, size - 1);
      break;
    default:
      dns(data + 1, size - 1);
      break;
  }
  return 0;
}
