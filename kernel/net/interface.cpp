/*
 * Moves packets between the device and the stack's sockets and protocols, one poll at a time.
 * Received frames pass from process_frame to ARP or IPv4 and on to ICMP, UDP or a registered
 * protocol; afterwards sockets and protocols take their turn to send. IPv4 packets leave through
 * PollContext::send_ipv4, which asks next_hop_mac for the link address. Nothing is queued while
 * ARP is under way: the sender gets Pending and has to call again. The address list decides what
 * is accepted, which neighbours are learnt and which hop is used.
 */
#include "kernel/net/interface.h"

#include "kernel/fd/file_object.h"

namespace kernel::net {

namespace {
constexpr size_t kMinFrameSize = 60;  // Ethernet's shortest frame without the check sequence
// Rounded down to a multiple of 8, because the IPv4 fragment offset counts units of 8 bytes. An
// MTU of 1500 with a 20-byte header gives 1480.
constexpr size_t kMaxFragmentData = (kMtu - kIpv4HeaderSize) & ~size_t{7};
constexpr uint64_t kSecondUs = 1'000'000;

// Sends a built frame, padded to Ethernet's minimum.
bool transmit_padded(PollContext& context, uint8_t* frame, size_t length) {
  // Writes up to kMinFrameSize bytes of frame, so the buffer must be that large even for a shorter
  // frame; the zeros keep stale buffer bytes off the wire.
  for (; length < kMinFrameSize; ++length) frame[length] = 0;
  return context.device.transmit(frame, length);
}
}  // namespace

Interface::Interface(MacAddress mac, uint64_t random_seed) : mac_(mac), random_(random_seed) {
  next_identification_ = static_cast<uint16_t>(random());
}

bool Interface::add_address(Ipv4Cidr cidr) {
  if (address_count_ == kMaxAddresses) return false;
  addresses_[address_count_++] = cidr;
  neighbours_.flush();
  return true;
}

void Interface::set_address(Ipv4Cidr cidr) {
  addresses_[0] = cidr;
  address_count_ = 1;
  neighbours_.flush();
}

void Interface::clear_addresses() {
  address_count_ = 0;
  neighbours_.flush();
}

bool Interface::has_address(Ipv4Address a) const {
  for (size_t i = 0; i < address_count_; ++i) {
    if (addresses_[i].address == a) return true;
  }
  return false;
}

Ipv4Address Interface::source_for(Ipv4Address destination) const {
  for (size_t i = 0; i < address_count_; ++i) {
    if (addresses_[i].contains(destination)) return addresses_[i].address;
  }
  return address_count_ > 0 ? addresses_[0].address : Ipv4Address{};
}

bool Interface::add_route(Ipv4Cidr destination, Ipv4Address gateway) {
  if (route_count_ == kMaxRoutes) return false;
  routes_[route_count_++] = Route{destination, gateway};
  return true;
}

void Interface::set_default_route(Ipv4Address gateway) {
  remove_default_route();
  (void)add_route(Ipv4Cidr{Ipv4Address{}, 0}, gateway);
}

void Interface::remove_default_route() {
  for (size_t i = 0; i < route_count_;) {
    if (routes_[i].destination.prefix == 0) {
      // Closing the gap keeps the order of the routes, since next_hop_mac takes the earlier of two
      // equal prefixes. i stays put afterwards because the next route has moved into its place.
      for (size_t j = i; j + 1 < route_count_; ++j) routes_[j] = routes_[j + 1];
      --route_count_;
    } else {
      ++i;
    }
  }
}

bool Interface::default_gateway(Ipv4Address* out) const {
  for (size_t i = 0; i < route_count_; ++i) {
    if (routes_[i].destination.prefix == 0) {
      *out = routes_[i].gateway;
      return true;
    }
  }
  return false;
}

bool Interface::is_local_broadcast(Ipv4Address a) const {
  if (a.is_broadcast()) return true;
  for (size_t i = 0; i < address_count_; ++i) {
    if (addresses_[i].is_network_broadcast(a)) return true;
  }
  return false;
}

// A loopback destination counts only in a frame that carries our own link address as its source,
// which is how a packet sent to ourselves comes back.
bool Interface::is_for_us(Ipv4Address destination, bool from_self) const {
  return has_address(destination) || is_local_broadcast(destination) ||
         (from_self && destination.is_loopback());
}

void Interface::poll(uint64_t now_us, Device& device, SocketSet& sockets) {
  PollContext context(*this, device, sockets, now_us);
  reassembler_.expire(now_us);
  uint8_t frame[kMaxFrameSize];
  for (size_t i = 0; i < kFramesPerPoll; ++i) {
    size_t length = device.receive(frame);
    if (length == 0) break;
    ++counters_.frames_received;
    process_frame(context, Bytes{frame, length});
  }
  device.tend();
  // Sockets send after the receiving is done, so data and link addresses that came in this batch
  // can be used in the same poll.
  for (size_t i = 0; i < sockets.slot_count(); ++i) {
    if (Socket* s = sockets.get(i)) s->dispatch(context);
  }
  for (const Ipv4Protocol& p : protocols_) {
    if (p.poll != nullptr) p.poll(context);
  }
  if (context.readiness_changed) fd::notify_readiness();
}

void Interface::process_frame(PollContext& context, Bytes bytes) {
  EthernetFrame frame;
  if (!parse_ethernet(bytes, &frame) || !(frame.destination == mac_ || frame.destination.is_broadcast())) {
    ++counters_.frames_dropped;
    return;
  }
  switch (frame.ether_type) {
    case kEtherTypeArp:
      process_arp(context, frame);
      return;
    case kEtherTypeIpv4:
      process_ipv4(context, frame);
      return;
    default:
      ++counters_.frames_dropped;
      return;
  }
}

void Interface::process_arp(PollContext& context, const EthernetFrame& frame) {
  ArpPacket arp;
  if (!parse_arp(frame.payload, &arp)) {
    ++counters_.frames_dropped;
    return;
  }
  bool for_us = has_address(arp.target_ip);
  bool on_link = false;
  for (size_t i = 0; i < address_count_; ++i) on_link = on_link || addresses_[i].contains(arp.sender_ip);
  // Learns from requests as well as replies. With no address configured neither for_us nor on_link
  // holds, so nothing is learnt.
  if (!arp.sender_ip.is_unspecified() && arp.sender_ip.is_unicast() && !arp.sender_mac.is_group() &&
      (for_us || on_link)) {
    neighbours_.fill(arp.sender_ip, arp.sender_mac, context.now_us);
  }
  if (arp.operation != kArpRequest || !for_us) return;
  uint8_t reply[kMinFrameSize];
  write_ethernet_header(reply, arp.sender_mac, mac_, kEtherTypeArp);
  write_arp(reply + kEthernetHeaderSize,
            ArpPacket{kArpReply, mac_, arp.target_ip, arp.sender_mac, arp.sender_ip});
  if (transmit_padded(context, reply, kEthernetHeaderSize + kArpSize)) ++counters_.frames_sent;
}

void Interface::process_ipv4(PollContext& context, const EthernetFrame& frame) {
  Ipv4Header header;
  if (!parse_ipv4(frame.payload, &header)) {
    ++counters_.frames_dropped;
    return;
  }
  bool from_self = frame.source == mac_;
  // Before it has an address the interface takes UDP for any address: a
  // DHCP server may send its offer to the address it offers.
  bool accepted =
      is_for_us(header.destination, from_self) || (address_count_ == 0 && header.protocol == kProtocolUdp);
  if (!accepted || !header.source.is_unicast()) {
    ++counters_.frames_dropped;
    return;
  }
  // Learns the sender's link address from ordinary traffic, so an answer needs no ARP exchange.
  // This is limited to sources on our own networks: a packet from beyond a router carries the
  // router's link address, which must not be tied to the distant host.
  if (!from_self && !frame.source.is_group() && !header.source.is_unspecified()) {
    for (size_t i = 0; i < address_count_; ++i) {
      if (addresses_[i].contains(header.source) && !has_address(header.source)) {
        neighbours_.fill(header.source, frame.source, context.now_us);
        break;
      }
    }
  }
  Bytes original{frame.payload.data, header.total_size};
  if (header.is_fragment()) {
    Bytes whole;
    // Without a whole datagram there is nothing to hand on yet. Once there is one, the header is
    // rewritten below so that the handlers see a single unfragmented packet.
    if (!reassembler_.add(header, context.now_us, &whole)) return;
    header.payload = whole;
    header.more_fragments = false;
    header.fragment_offset = 0;
    original = Bytes{};  // no single packet to quote in an error
  }
  switch (header.protocol) {
    case kProtocolIcmp:
      process_icmp(context, header);
      return;
    case kProtocolUdp:
      process_udp(context, header, original);
      return;
    default:
      // The table has a slot for each 8-bit number, so the index needs no check. A receiver
      // registered for ICMP or UDP is not reached, as the cases above take those first.
      if (protocols_[header.protocol].receive != nullptr) {
        protocols_[header.protocol].receive(context, header);
      } else {
        ++counters_.frames_dropped;
        send_unreachable(context, header, original, kIcmpProtocolUnreachable);
      }
      return;
  }
}

void Interface::process_icmp(PollContext& context, const Ipv4Header& header) {
  IcmpMessage message;
  if (!parse_icmp(header.payload, &message)) {
    ++counters_.frames_dropped;
    return;
  }
  // Echo is answered for our own addresses only, never for a broadcast.
  if (message.type != kIcmpEchoRequest || message.code != 0) return;
  if (!has_address(header.destination) && !header.destination.is_loopback()) return;
  uint8_t head[kIcmpHeaderSize];
  // message.rest holds the echo's identifier and sequence number, returned unchanged so that the
  // sender can match the reply.
  write_icmp_header(head, kIcmpEchoReply, 0, message.rest, message.data);
  Bytes parts[2] = {Bytes{head, sizeof head}, message.data};
  // Source and destination swap. A reply that finds no link address or no room is not tried again.
  if (context.send_ipv4(header.destination, header.source, kProtocolIcmp, parts, 2) == SendResult::Sent) {
    ++counters_.echo_replies;
  }
}

void Interface::process_udp(PollContext& context, const Ipv4Header& header, Bytes original) {
  UdpDatagram datagram;
  if (!parse_udp(header.payload, header.source, header.destination, &datagram)) {
    ++counters_.frames_dropped;
    return;
  }
  for (size_t i = 0; i < context.sockets.slot_count(); ++i) {
    Socket* s = context.sockets.get(i);
    // The first socket to return true ends the search, so slot order decides between sockets that
    // would take the same datagram.
    if (s != nullptr && s->receive_udp(context, header, datagram)) return;
  }
  send_unreachable(context, header, original, kIcmpPortUnreachable);
}

void Interface::send_unreachable(PollContext& context, const Ipv4Header& header, Bytes original,
                                 uint8_t code) {
  // Stays silent for a destination that is not one of our addresses, such as a broadcast, and for
  // a reassembled datagram, whose original is empty.
  if (original.size == 0 || !has_address(header.destination)) return;
  // The window opens with an error and allows 100 of them; further ones are dropped until a second
  // has passed since it opened. An attempt counts even if send_ipv4 cannot send it.
  if (context.now_us - icmp_window_start_ >= kSecondUs || context.now_us < icmp_window_start_) {
    icmp_window_start_ = context.now_us;
    icmp_errors_in_window_ = 0;
  }
  if (icmp_errors_in_window_ >= kIcmpErrorsPerSecond) return;
  ++icmp_errors_in_window_;
  // For a 20-byte header this is 28 bytes, which for UDP takes in the whole UDP header, so the
  // sender can find its socket by the ports.
  size_t quoted = header.header_size + size_t{8};
  Bytes quote{original.data, original.size < quoted ? original.size : quoted};
  uint8_t head[kIcmpHeaderSize];
  write_icmp_header(head, kIcmpDestinationUnreachable, code, 0, quote);
  Bytes parts[2] = {Bytes{head, sizeof head}, quote};
  (void)context.send_ipv4(header.destination, header.source, kProtocolIcmp, parts, 2);
}

// Sent here means only that *out is filled; the packet itself has not left. Pending may have sent
// an ARP request, and the answer arrives in a later poll.
SendResult Interface::next_hop_mac(PollContext& context, Ipv4Address source, Ipv4Address destination,
                                   MacAddress* out) {
  if (is_local_broadcast(destination)) {
    *out = MacAddress::broadcast();
    return SendResult::Sent;
  }
  if (destination.is_multicast() || destination.is_unspecified()) return SendResult::NoRoute;
  // Traffic to ourselves goes to our own link address, which process_ipv4 then recognises as
  // from_self.
  if (destination.is_loopback() || has_address(destination)) {
    *out = mac_;
    return SendResult::Sent;
  }
  Ipv4Address hop = destination;
  bool on_link = false;
  for (size_t i = 0; i < address_count_; ++i) on_link = on_link || addresses_[i].contains(destination);
  if (!on_link) {
    const Route* best = nullptr;
    for (size_t i = 0; i < route_count_; ++i) {
      if (routes_[i].destination.contains(destination) &&
          (best == nullptr || routes_[i].destination.prefix > best->destination.prefix)) {
        best = &routes_[i];
      }
    }
    if (best == nullptr || best->gateway.is_unspecified()) return SendResult::NoRoute;
    hop = best->gateway;
  }
  if (neighbours_.lookup(hop, context.now_us, out)) return SendResult::Sent;
  if (neighbours_.request_due(hop, context.now_us)) {
    uint8_t request[kMinFrameSize];
    write_ethernet_header(request, MacAddress::broadcast(), mac_, kEtherTypeArp);
    Ipv4Address sender = source.is_unspecified() ? source_for(hop) : source;
    write_arp(request + kEthernetHeaderSize, ArpPacket{kArpRequest, mac_, sender, MacAddress{}, hop});
    if (transmit_padded(context, request, kEthernetHeaderSize + kArpSize)) ++counters_.frames_sent;
  }
  return SendResult::Pending;
}

SendResult PollContext::send_ipv4(Ipv4Address source, Ipv4Address destination, uint8_t protocol,
                                  const Bytes* parts, size_t part_count) {
  size_t total = 0;
  for (size_t i = 0; i < part_count; ++i) total += parts[i].size;
  if (total > kIpv4MaxSize - kIpv4HeaderSize) return SendResult::TooLarge;
  MacAddress link;
  SendResult route = interface.next_hop_mac(*this, source, destination, &link);
  if (route != SendResult::Sent) return route;

  Ipv4Header header;
  // Set once before the loop, since the fragments of a packet must share an identification for the
  // receiver to join them.
  header.identification = interface.next_identification_++;
  header.protocol = protocol;
  header.source = source;
  header.destination = destination;
  uint8_t frame[kMaxFrameSize];
  write_ethernet_header(frame, link, interface.mac_, kEtherTypeIpv4);
  uint8_t* data = frame + kEthernetHeaderSize + kIpv4HeaderSize;
  size_t offset = 0, part = 0, in_part = 0;
  // Runs once even for a total of 0, so an empty payload still makes a packet. With 1480 bytes to
  // a fragment, 4000 bytes go as 1480, 1480 and 1040 at offsets 0, 1480 and 2960, with
  // more_fragments set on the first two.
  do {
    size_t chunk = total - offset < kMaxFragmentData ? total - offset : kMaxFragmentData;
    header.fragment_offset = static_cast<uint16_t>(offset);
    header.more_fragments = offset + chunk < total;
    write_ipv4_header(frame + kEthernetHeaderSize, header, chunk);
    // part and in_part carry over between fragments, so a part may be split across frames. An
    // empty part copies nothing and is stepped over.
    for (size_t filled = 0; filled < chunk;) {
      size_t n = parts[part].size - in_part;
      if (n > chunk - filled) n = chunk - filled;
      if (n != 0) __builtin_memcpy(data + filled, parts[part].data + in_part, n);
      filled += n;
      in_part += n;
      if (in_part == parts[part].size) {
        ++part;
        in_part = 0;
      }
    }
    size_t length = kEthernetHeaderSize + kIpv4HeaderSize + chunk;
    // Full is returned only while nothing of the datagram has left, so a caller that tries again
    // does not send its start twice.
    if (offset == 0 && !device.can_transmit(frame, length)) return SendResult::Full;
    // A later fragment that finds no room loses the datagram, as the
    // network might: the peer's reassembly times out.
    if (!transmit_padded(*this, frame, length)) return offset == 0 ? SendResult::Full : SendResult::Sent;
    ++interface.counters_.frames_sent;
    offset += chunk;
  } while (offset < total);
  return SendResult::Sent;
}

SendResult PollContext::send_udp(Ipv4Address source, uint16_t source_port, Ipv4Address destination,
                                 uint16_t destination_port, Bytes data) {
  if (data.size > kIpv4MaxSize - kIpv4HeaderSize - kUdpHeaderSize) return SendResult::TooLarge;
  uint8_t head[kUdpHeaderSize];
  // The UDP checksum covers both addresses, so source must already be the one the packet leaves
  // with.
  write_udp_header(head, source_port, destination_port, data, source, destination);
  Bytes parts[2] = {Bytes{head, sizeof head}, data};
  return send_ipv4(source, destination, kProtocolUdp, parts, 2);
}

}  // namespace kernel::net
