/*
 * Carries out socket calls on handles: each takes the network lock, checks that the network is up,
 * looks the handle up by kind and turns the outcome into a value or a negated error. Sending and
 * receiving also give the interface a chance to be polled first. dns_query differs in that it
 * takes the lock afresh for each check, so others can use the network while a lookup is pending.
 */
#include "kernel/net/socket.h"

#include <new>

#include "kernel/clock/clock.h"
#include "kernel/fd/records.h"
#include "kernel/net/dns_client.h"
#include "kernel/net/net_state.h"
#include "kernel/net/udp_socket.h"

namespace kernel::net::socket {

namespace {
UdpSocket* udp(NetState& s, SocketHandle handle) {
  return s.sockets.get_as<UdpSocket>(handle, SocketKind::Udp);
}
}  // namespace

void remove(SocketHandle handle) {
  NetGuard s;
  if (s->up()) s->sockets.remove(handle);
}

int32_t udp_create(SocketHandle* handle) {
  NetGuard s;
  if (!s->up()) return -fd::kENFILE;
  auto* socket = new (std::nothrow) UdpSocket;
  // The set owns the socket only once add succeeds, so a failure at any of the three steps leaves
  // it to be deleted here; deleting null does nothing.
  if (socket == nullptr || !socket->init() || !s->sockets.add(socket, handle)) {
    delete socket;
    return -fd::kENOMEM;
  }
  return 0;
}

int32_t udp_bind(SocketHandle handle, uint16_t port) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  UdpSocket* u = udp(*s, handle);
  if (u == nullptr) return -fd::kEBADF;
  return u->bind(port) ? 0 : -fd::kEADDRINUSE;
}

int64_t udp_send(SocketHandle handle, const void* buffer, uint64_t length, uint32_t address, uint16_t port) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  poll_if_due(*s);
  UdpSocket* u = udp(*s, handle);
  if (u == nullptr) return -fd::kEBADF;
  if (length > UdpSocket::kMaxPayload) return -fd::kEMSGSIZE;
  switch (u->send(static_cast<const uint8_t*>(buffer), length,
                  Endpoint{Ipv4Address::from_network(address), port})) {
    case UdpSocket::SendStatus::Queued:
      return static_cast<int64_t>(length);
    case UdpSocket::SendStatus::NoRoom:
      return -fd::kEAGAIN;
    case UdpSocket::SendStatus::Unbound:
    case UdpSocket::SendStatus::BadAddress:
      return -fd::kEINVAL;
    case UdpSocket::SendStatus::TooLarge:
      return -fd::kEMSGSIZE;
  }
  return -fd::kEINVAL;
}

int64_t udp_recv(SocketHandle handle, void* buffer, uint64_t length, uint32_t* address, uint16_t* port) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  poll_if_due(*s);
  UdpSocket* u = udp(*s, handle);
  if (u == nullptr) return -fd::kEBADF;
  Endpoint from;
  Bytes data;
  if (!u->peek_received(&from, &data)) return -fd::kEAGAIN;
  if (data.size > length) {
    // Dropped even though nothing is delivered; left at the head, it would fail every later call
    // with the same buffer and hold up the datagrams behind it.
    u->pop_received();
    return -fd::kEIO;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // The bytes are a view into the receive queue, so they are copied out before the pop.
  for (size_t i = 0; i < data.size; ++i) out[i] = data.data[i];
  *address = from.address.to_network();
  *port = from.port;
  u->pop_received();
  return static_cast<int64_t>(data.size);
}

void udp_close(SocketHandle handle) {
  NetGuard s;
  if (!s->up()) return;
  if (UdpSocket* u = udp(*s, handle)) u->close();
}

int16_t udp_poll(SocketHandle handle, int16_t events) {
  NetGuard s;
  if (!s->up()) return 0;
  UdpSocket* u = udp(*s, handle);
  if (u == nullptr) return fd::kPOLLNVAL;
  int16_t ready = 0;
  if ((events & fd::kPOLLIN) != 0 && u->can_receive()) ready |= fd::kPOLLIN;
  if ((events & fd::kPOLLOUT) != 0 && u->can_send()) ready |= fd::kPOLLOUT;
  // Port 0 marks an unbound socket. The hang-up is reported whether or not events asks for it.
  if (u->local_port() == 0) ready |= fd::kPOLLHUP;
  return ready;
}

uint64_t udp_event_sequence(SocketHandle handle) {
  NetGuard s;
  UdpSocket* u = s->up() ? udp(*s, handle) : nullptr;
  // 0 also stands for a network that is down or a handle that names no UDP socket.
  return u != nullptr ? u->events() : 0;
}

}  // namespace kernel::net::socket

namespace kernel::net {

bool dns_query(const char* name, size_t length, uint32_t* address) {
  uint8_t encoded[kDnsNameCapacity];
  size_t encoded_size = 0;
  size_t query = 0;
  {
    NetGuard s;
    if (!s->up() || !s->has_dns_socket) return false;
    auto* dns = s->sockets.get_as<DnsClient>(s->dns_socket, SocketKind::Dns);
    if (dns == nullptr || !encode_dns_name(name, length, encoded, &encoded_size)) return false;
    if (!dns->start_query(encoded, encoded_size, now_us(), &query)) return false;
  }
  // Taken once, before the loop: a lookup started at 2,000 ms is late from 7,001 ms on.
  uint64_t deadline = uptime_ms() + kDnsWaitMs;
  for (uint64_t checks = 0;; ++checks) {
    // Without a TSC rate the number of checks stands in for time, so the loop still ends.
    bool late = clock::state.tsc_hz != 0 ? uptime_ms() > deadline : checks >= kDnsChecksWithoutClock;
    {
      NetGuard s;
      // The lock was free since the last check, so the network and the DNS socket are looked up
      // again rather than remembered.
      if (!s->up()) return false;
      auto* dns = s->sockets.get_as<DnsClient>(s->dns_socket, SocketKind::Dns);
      if (dns == nullptr) return false;
      if (late) {
        // Withdrawn, so that abandoned lookups do not fill the table.
        dns->cancel(query);
        return false;
      }
      // Polled on every check, due or not, just before the query's state is read.
      poll_now(*s);
      Ipv4Address found[kDnsMaxAddresses];
      size_t count = 0;
      switch (dns->query_state(query, found, &count)) {
        case DnsClient::QueryState::Pending:
          break;
        case DnsClient::QueryState::Completed:
          // An answer without addresses counts as not found.
          if (count == 0) return false;
          *address = found[0].to_network();
          return true;
        case DnsClient::QueryState::Failed:
          return false;
      }
    }
    // Outside the guard's scope, so the lock is not held during the wait.
    if (machine().wait != nullptr) machine().wait();
  }
}

}  // namespace kernel::net
