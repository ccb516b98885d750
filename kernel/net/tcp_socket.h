#pragma once
// The TCP operations of the socket set for the kernel's socket objects and
// the log exporter, each under the network lock for its own duration. TCP
// rides on the interface as IPv4 protocol 6: segments that arrive go to the
// connection table (kernel/net/tcp/table.h), and every poll ends with the
// table's timers and output. Results are a non-negative value or a negated
// error number: -6 (ENXIO) while the network is down. Addresses come and go
// in network order, ports in host order. A handle names one connection of
// the table (not a slot of the socket set).

#include <cstdint>

namespace kernel::net::socket {

// Makes protocol 6 TCP on the interface (now and after every bring-up);
// once is enough, and the first TCP socket does it.
void install_tcp();

// A new closed TCP socket: 0, -23 (ENFILE) while the network is down, -12
// (ENOMEM).
[[nodiscard]] int32_t tcp_create(uint64_t* handle);
// The owner lets go: what the connection still has to send goes out (and
// its FIN) within a bounded linger; a listener's unaccepted connections are
// reset. Nothing while the network is down.
void tcp_release(uint64_t handle);

// Starts a connection from the interface's address and a free ephemeral
// port: 0 (SYN-SENT), -111 (ECONNREFUSED) when the socket is open, the
// address is 0.0.0.0 or the port 0, or the interface has no address; -99
// (EADDRNOTAVAIL) when no ephemeral port is free.
[[nodiscard]] int32_t tcp_connect(uint64_t handle, uint32_t address, uint16_t port);
// 0 once the handshake is done; -115 (EINPROGRESS) while it runs; the
// error that ended it (-111, -110 ETIMEDOUT, -104 ECONNRESET), once.
[[nodiscard]] int32_t tcp_connect_result(uint64_t handle);
// Listens on port with a queue of backlog connections (4 .. 128): 0, or
// -98 (EADDRINUSE) for port 0, a port another socket listens on, or a
// socket that is not closed.
[[nodiscard]] int32_t tcp_listen(uint64_t handle, uint16_t port, int32_t backlog);
// The same on a free ephemeral port, written to *port (a socket bound to
// port 0 that listens): -98 as well when no port is free.
[[nodiscard]] int32_t tcp_listen_ephemeral(uint64_t handle, int32_t backlog, uint16_t* port);
// Connections to the ports first..last that no listener of their own takes
// go to the listener of port `to`: false when the table holds
// tcp::kMaxRedirects already.
[[nodiscard]] bool tcp_redirect(uint16_t first, uint16_t last, uint16_t to);
// Polls when due, then takes the oldest connection of the listener's
// queue: 0 with *connection, or -11 (EAGAIN) when none waits.
[[nodiscard]] int32_t tcp_accept(uint64_t listener, uint64_t* connection);

// Polls when due, then copies up to length bytes into the transmit buffer
// and sends what it can: the count; -11 while the buffer is full or the
// handshake runs; -32 (EPIPE) after shutdown for writing; -104 once the
// peer reset the connection or it failed; -107 (ENOTCONN) before connect.
[[nodiscard]] int64_t tcp_send(uint64_t handle, const void* buffer, uint64_t length);
// Polls when due, then takes up to length bytes: the count; 0 at the end
// of the stream; -11 while the peer may still send; the error that ended
// the connection (-104, -110), once, before the end of the stream.
[[nodiscard]] int64_t tcp_recv(uint64_t handle, void* buffer, uint64_t length);
// 0: reads (0), writes (1) or both (2) end; the FIN goes after the data.
[[nodiscard]] int32_t tcp_shutdown(uint64_t handle, int32_t how);

// Readiness of a connection, polling when due: POLLIN (1) when a read would
// not give -11, POLLOUT (4) when a write would not (room, or an error),
// POLLERR (8) with an error pending, POLLHUP (16) when the connection is
// over in both directions.
[[nodiscard]] int16_t tcp_poll(uint64_t handle, int16_t events);
// Readiness of a listener: POLLIN when accept would not give -11.
[[nodiscard]] int16_t tcp_listener_poll(uint64_t handle, int16_t events);
// Moves whenever the readiness of the connection or listener may have
// changed; 0 while the network is down.
[[nodiscard]] uint64_t tcp_event_sequence(uint64_t handle);
// The word a blocking caller of the connection or listener sleeps on: it
// moves (and its sleepers wake) after a poll that changed the connection.
// Take its value before the attempt that found nothing.
[[nodiscard]] const uint32_t* tcp_wait_word(uint64_t handle);
// The error that ended the connection, as a positive number, and forgets it
// (SO_ERROR); 0 when none.
[[nodiscard]] int32_t tcp_take_error(uint64_t handle);

// The endpoints of a connection that has them: false otherwise.
[[nodiscard]] bool tcp_local_endpoint(uint64_t handle, uint32_t* address, uint16_t* port);
[[nodiscard]] bool tcp_remote_endpoint(uint64_t handle, uint32_t* address, uint16_t* port);

void tcp_set_nodelay(uint64_t handle, bool on);
void tcp_set_keepalive(uint64_t handle, bool on);

// For tests, after the network's reset: no connections, TCP not installed.
void tcp_reset_for_tests();

}  // namespace kernel::net::socket
