#pragma once
// The stack's sockets: a growable array of slots, each empty or holding one
// socket of one of four kinds. A handle is a slot's index; a new socket
// takes the first empty slot, so a removed socket's handle comes back with
// the next one added. Not thread-safe: the network lock guards the set and
// every socket in it.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/vector.h"
#include "kernel/net/packets.h"

namespace kernel::net {

class PollContext;

enum class SocketKind : uint8_t { Tcp, Udp, Dhcp, Dns };

using SocketHandle = uint64_t;

// One socket of the stack. The set owns it and destroys it on removal,
// with every buffer it holds.
class Socket {
 public:
  explicit Socket(SocketKind kind) : kind_(kind) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket() = default;

  [[nodiscard]] SocketKind kind() const { return kind_; }

  // A UDP datagram that reached this host: true when this socket takes it
  // (the sockets are asked in slot order and the first one that takes it
  // gets it). ip.payload is the whole UDP datagram.
  virtual bool receive_udp(PollContext&, const Ipv4Header&, const UdpDatagram&) { return false; }
  // Once in every poll, after the received frames: send what is due.
  virtual void dispatch(PollContext&) {}

 private:
  SocketKind kind_;
};

class SocketSet {
 public:
  static constexpr size_t kMinimumCapacity = 4;

  SocketSet() = default;
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;
  SocketSet(SocketSet&&) noexcept = default;
  SocketSet& operator=(SocketSet&&) noexcept;
  ~SocketSet() { clear(); }

  // Puts socket into the first empty slot (growing the array by doubling
  // when none is) and takes it over. False when memory ran out: the caller
  // keeps the socket.
  [[nodiscard]] bool add(Socket* socket, SocketHandle* handle);
  // The socket in the slot, or null for an empty slot or a handle past the end.
  [[nodiscard]] Socket* get(SocketHandle handle) const;
  // The socket when it has the kind, else null.
  template <typename T>
  [[nodiscard]] T* get_as(SocketHandle handle, SocketKind kind) const {
    Socket* s = get(handle);
    return s != nullptr && s->kind() == kind ? static_cast<T*>(s) : nullptr;
  }
  // Empties the slot and destroys its socket; nothing for an empty slot.
  void remove(SocketHandle handle);
  void clear();

  // Slots, empty ones included, for walking the set in order.
  [[nodiscard]] size_t slot_count() const { return slots_.size(); }
  [[nodiscard]] size_t socket_count() const;

 private:
  lib::Vector<Socket*> slots_;
};

}  // namespace kernel::net
