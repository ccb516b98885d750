#pragma once
// A UDP socket of the stack: a local port (0 while unbound), a queue of
// received datagrams and one of datagrams to send, each a PacketBuffer.
// Datagrams go out at the next poll; one whose next hop is still being
// asked for waits at the head of its queue, for three seconds at most.

#include <cstddef>
#include <cstdint>

#include "kernel/net/interface.h"
#include "kernel/net/packet_buffer.h"
#include "kernel/net/socket_set.h"

namespace kernel::net {

class UdpSocket : public Socket {
 public:
  // How long a datagram may wait for its next hop's link address.
  static constexpr uint64_t kUnresolvedLimitUs = 3'000'000;
  // The largest datagram payload: an IPv4 packet's, less the two headers.
  static constexpr size_t kMaxPayload = kIpv4MaxSize - kIpv4HeaderSize - kUdpHeaderSize;

  UdpSocket() : Socket(SocketKind::Udp) {}

  // Allocates both queues; false when memory ran out.
  [[nodiscard]] bool init();

  [[nodiscard]] uint16_t local_port() const { return local_port_; }
  // Binds to port on every local address; false when the port is 0 or the
  // socket is bound already. Other sockets' ports are not looked at.
  [[nodiscard]] bool bind(uint16_t port);
  // Unbinds and empties both queues.
  void close();

  enum class SendStatus : uint8_t {
    Queued,
    NoRoom,      // no free slot or ring space now
    Unbound,     // the socket has no local port
    BadAddress,  // destination 0.0.0.0 or port 0
    TooLarge,    // more than a datagram holds
  };
  SendStatus send(const uint8_t* data, size_t size, Endpoint to);
  // The oldest received datagram; false when none. Valid until pop_received.
  [[nodiscard]] bool peek_received(Endpoint* from, Bytes* data) const { return received_.peek(from, data); }
  void pop_received() { received_.pop(); }

  [[nodiscard]] bool can_receive() const { return !received_.empty(); }
  // Moves whenever the socket's readiness may have changed (a datagram in,
  // one sent out of a full queue, the socket closed).
  [[nodiscard]] uint64_t events() const { return events_; }
  [[nodiscard]] bool can_send() const { return to_send_.has_free_slot(); }
  [[nodiscard]] size_t queued_to_send() const { return to_send_.size(); }

  bool receive_udp(PollContext& context, const Ipv4Header& ip, const UdpDatagram& udp) override;
  void dispatch(PollContext& context) override;

 private:
  uint16_t local_port_ = 0;
  PacketBuffer received_;
  PacketBuffer to_send_;
  uint64_t events_ = 0;
  bool head_unresolved_ = false;  // the head datagram waits for its next hop
  uint64_t head_unresolved_since_ = 0;
};

}  // namespace kernel::net
