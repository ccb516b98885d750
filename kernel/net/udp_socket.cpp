#include "kernel/net/udp_socket.h"

namespace kernel::net {

bool UdpSocket::init() { return received_.init() && to_send_.init(); }

bool UdpSocket::bind(uint16_t port) {
  if (port == 0 || local_port_ != 0) return false;
  local_port_ = port;
  return true;
}

void UdpSocket::close() {
  ++events_;
  local_port_ = 0;
  received_.clear();
  to_send_.clear();
  head_unresolved_ = false;
}

UdpSocket::SendStatus UdpSocket::send(const uint8_t* data, size_t size, Endpoint to) {
  if (local_port_ == 0) return SendStatus::Unbound;
  if (to.address.is_unspecified() || to.port == 0) return SendStatus::BadAddress;
  if (size > kMaxPayload) return SendStatus::TooLarge;
  return to_send_.push(to, Bytes{data, size}) ? SendStatus::Queued : SendStatus::NoRoom;
}

bool UdpSocket::receive_udp(PollContext& context, const Ipv4Header& ip, const UdpDatagram& udp) {
  if (local_port_ == 0 || udp.destination_port != local_port_) return false;
  // A full queue loses the datagram, as UDP may; it was still ours.
  if (received_.push(Endpoint{ip.source, udp.source_port}, udp.payload)) {
    ++events_;
    context.readiness_changed = true;
  }
  return true;
}

void UdpSocket::dispatch(PollContext& context) {
  Endpoint to;
  Bytes data;
  while (to_send_.peek(&to, &data)) {
    Ipv4Address source = context.interface.source_for(to.address);
    SendResult r = context.send_udp(source, local_port_, to.address, to.port, data);
    if (r == SendResult::Full) return;
    if (r == SendResult::Pending) {
      if (!head_unresolved_) {
        head_unresolved_ = true;
        head_unresolved_since_ = context.now_us;
        return;
      }
      if (context.now_us - head_unresolved_since_ < kUnresolvedLimitUs) return;
    }
    // Sent, or never to be sent as it is (no route, too large, unresolved
    // for too long): the next one's turn.
    if (!to_send_.has_free_slot()) {
      ++events_;
      context.readiness_changed = true;
    }
    to_send_.pop();
    head_unresolved_ = false;
  }
}

}  // namespace kernel::net
