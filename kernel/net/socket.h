#pragma once
// The socket set's operations for the kernel's socket objects, each under
// the network lock for its own duration. Results are a non-negative value
// or a negated error number: -6 (ENXIO) while the network is down, -9
// (EBADF) for a handle that names no socket of the operation's kind.
// Addresses come and go in network order, ports in host order.

#include <cstddef>
#include <cstdint>

#include "kernel/net/socket_set.h"

namespace kernel::net::socket {

// Empties the slot and drops the socket with its buffers; nothing while
// the network is down.
void remove(SocketHandle handle);

// A new unbound UDP socket with both datagram queues; -23 (ENFILE) while
// the network is down, -12 (ENOMEM) when memory ran out.
[[nodiscard]] int32_t udp_create(SocketHandle* handle);
// 0, or -98 (EADDRINUSE) for port 0 or a socket bound already.
[[nodiscard]] int32_t udp_bind(SocketHandle handle, uint16_t port);
// Polls when due, then queues one datagram: its length, or -11 (EAGAIN)
// while the queue has no room. A datagram that can never be sent is
// refused at once rather than left to wait: -22 (EINVAL) for an unbound
// socket or a destination of 0.0.0.0 or port 0, -90 (EMSGSIZE) for one
// larger than a datagram holds.
[[nodiscard]] int64_t udp_send(SocketHandle handle, const void* buffer, uint64_t length, uint32_t address,
                               uint16_t port);
// Polls when due, then takes the oldest datagram: its length with its
// source, -11 when none is queued, -5 (EIO) when it is longer than the
// buffer (it is dropped).
[[nodiscard]] int64_t udp_recv(SocketHandle handle, void* buffer, uint64_t length, uint32_t* address,
                               uint16_t* port);
// Unbinds the socket and empties both queues.
void udp_close(SocketHandle handle);
// POLLIN and POLLOUT as asked and ready, POLLHUP while unbound; 0 while
// the network is down. Does not poll the interface.
[[nodiscard]] int16_t udp_poll(SocketHandle handle, int16_t events);
// The socket's event count (UdpSocket::events), for edge-triggered waits.
[[nodiscard]] uint64_t udp_event_sequence(SocketHandle handle);

}  // namespace kernel::net::socket

namespace kernel::net {

// Resolves a host name (at most 254 bytes) to its first IPv4 address
// through the DNS client: false (not found) when the network is down, the
// name cannot be encoded, the server answers with an error or no address,
// or nothing comes within 5 seconds (the query is then withdrawn).
[[nodiscard]] bool dns_query(const char* name, size_t length, uint32_t* address);

constexpr uint64_t kDnsWaitMs = 5'000;
// Without a calibrated TSC, the checks a lookup makes before it gives up.
constexpr uint64_t kDnsChecksWithoutClock = 100'000;

}  // namespace kernel::net
