#pragma once
// The stack's Ethernet interface: its link address, its IPv4 addresses (at
// most two, each with its prefix) and routes (at most two), the ARP cache,
// fragment reassembly and the stack's random numbers. Nothing runs by
// itself: a poll takes every frame the device has received and processes it
// (ARP answered and learnt; IPv4 checked, reassembled and handed to ICMP,
// UDP or the receiver registered for its protocol number), then gives every
// socket its turn to send. The network lock guards an interface.
//
// An upper protocol (TCP) plugs in with set_protocol for its protocol
// number: it gets the packets addressed to this host, and a turn at the end
// of every poll to send what is due through PollContext::send_ipv4.

#include <cstddef>
#include <cstdint>

#include "kernel/net/device.h"
#include "kernel/net/neighbours.h"
#include "kernel/net/packets.h"
#include "kernel/net/reassembly.h"
#include "kernel/net/socket_set.h"
#include "kernel/net/wire.h"

namespace kernel::net {

class Interface;

enum class SendResult : uint8_t {
  Sent,      // handed to the device (or its loopback queue)
  Pending,   // the next hop's link address is being asked for: try again later
  Full,      // the device has no room now: try again later
  NoRoute,   // no address, route or link address can ever carry it as it is
  TooLarge,  // more than an IPv4 packet holds
};

// An upper protocol over IPv4. receive gets the packets of its number
// addressed to this host (unicast to one of its addresses, or broadcast);
// header.payload is the whole payload, reassembled when it came in
// fragments and valid only during the call. poll runs once at the end of
// every poll, after the sockets' turns. Either may be null.
struct Ipv4Protocol {
  void (*receive)(PollContext& context, const Ipv4Header& header) = nullptr;
  void (*poll)(PollContext& context) = nullptr;
};

// What one poll works on; sockets send through it.
class PollContext {
 public:
  PollContext(Interface& interface, Device& device, SocketSet& sockets, uint64_t now_us)
      : interface(interface), device(device), sockets(sockets), now_us(now_us) {}

  // Sends one IPv4 packet carrying the parts' bytes, in fragments when
  // they do not fit one frame. source may be 0.0.0.0 (DHCP before a lease).
  SendResult send_ipv4(Ipv4Address source, Ipv4Address destination, uint8_t protocol, const Bytes* parts,
                       size_t part_count);
  // Sends one UDP datagram.
  SendResult send_udp(Ipv4Address source, uint16_t source_port, Ipv4Address destination,
                      uint16_t destination_port, Bytes data);

  Interface& interface;
  Device& device;
  SocketSet& sockets;
  const uint64_t now_us;
  // Set by a socket whose readiness this poll changed (a datagram came, room
  // was made): waits for readiness look again when the poll ends.
  bool readiness_changed = false;
};

class Interface {
 public:
  static constexpr size_t kMaxAddresses = 2;
  static constexpr size_t kMaxRoutes = 2;
  // Frames taken from the device in one poll: a flood cannot keep a poll
  // (which may run in the timer interrupt) going without end.
  static constexpr size_t kFramesPerPoll = 256;
  // ICMP error messages sent per second at most.
  static constexpr uint32_t kIcmpErrorsPerSecond = 100;

  Interface(MacAddress mac, uint64_t random_seed);

  [[nodiscard]] MacAddress mac() const { return mac_; }

  // The address list. add_address refuses a full list; set_address
  // replaces the list with one address. A change of the list forgets the
  // ARP cache.
  [[nodiscard]] bool add_address(Ipv4Cidr cidr);
  void set_address(Ipv4Cidr cidr);
  void clear_addresses();
  [[nodiscard]] size_t address_count() const { return address_count_; }
  [[nodiscard]] Ipv4Cidr address(size_t i) const { return addresses_[i]; }
  [[nodiscard]] bool has_address(Ipv4Address a) const;
  // The address to send from towards destination: the one whose network
  // holds it, else the first; 0.0.0.0 when the list is empty.
  [[nodiscard]] Ipv4Address source_for(Ipv4Address destination) const;

  // The route table: the default route 0.0.0.0/0 replaces an earlier one.
  [[nodiscard]] bool add_route(Ipv4Cidr destination, Ipv4Address gateway);
  void set_default_route(Ipv4Address gateway);
  void remove_default_route();
  [[nodiscard]] bool default_gateway(Ipv4Address* out) const;

  void set_protocol(uint8_t number, Ipv4Protocol protocol) { protocols_[number] = protocol; }

  [[nodiscard]] NeighbourCache& neighbours() { return neighbours_; }
  // The stack's random numbers (identifications, ports, transaction ids).
  uint32_t random() { return random_.next(); }

  // One poll of the interface over device and sockets at now_us; when a
  // socket's readiness changed, fd::notify_readiness at its end.
  void poll(uint64_t now_us, Device& device, SocketSet& sockets);

  struct Counters {
    uint64_t frames_received = 0;
    uint64_t frames_dropped = 0;  // malformed, not for us, or of no known protocol
    uint64_t frames_sent = 0;
    uint64_t echo_replies = 0;
  };
  [[nodiscard]] const Counters& counters() const { return counters_; }

 private:
  friend class PollContext;
  struct Route {
    Ipv4Cidr destination;
    Ipv4Address gateway;
  };

  void process_frame(PollContext& context, Bytes frame);
  void process_arp(PollContext& context, const EthernetFrame& frame);
  void process_ipv4(PollContext& context, const EthernetFrame& frame);
  void process_icmp(PollContext& context, const Ipv4Header& header);
  void process_udp(PollContext& context, const Ipv4Header& header, Bytes original);
  // Answers a packet for this host with an ICMP error (destination
  // unreachable with code), quoting its header and first 8 payload bytes.
  void send_unreachable(PollContext& context, const Ipv4Header& header, Bytes original, uint8_t code);
  [[nodiscard]] bool is_for_us(Ipv4Address destination, bool from_self) const;
  [[nodiscard]] bool is_local_broadcast(Ipv4Address a) const;
  // The link address that destination goes to, or why there is none now.
  SendResult next_hop_mac(PollContext& context, Ipv4Address source, Ipv4Address destination, MacAddress* out);

  MacAddress mac_;
  Ipv4Cidr addresses_[kMaxAddresses];
  size_t address_count_ = 0;
  Route routes_[kMaxRoutes];
  size_t route_count_ = 0;
  Ipv4Protocol protocols_[256] = {};
  NeighbourCache neighbours_;
  Reassembler reassembler_;
  Random random_;
  uint16_t next_identification_;
  uint64_t icmp_window_start_ = 0;
  uint32_t icmp_errors_in_window_ = 0;
  Counters counters_;
};

}  // namespace kernel::net
