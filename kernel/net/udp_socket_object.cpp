/*
 * Serves descriptor calls by checking state_ under lock_ and passing them on to the socket
 * functions with one handle. bind and connect lead out of New; close and shutdown lead to Closed,
 * which no call leaves. in_set_ runs apart from state_: after shutdown the object is Closed while
 * its socket keeps its place in the set. The nonblocking calls hold lock_ through the socket call,
 * whereas sendto and recvfrom take it just to look at the state and destination, so close can get
 * in while they wait.
 */
#include "kernel/net/udp_socket_object.h"

#include "kernel/net/net_state.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/socket.h"

namespace kernel::net {

namespace {
// The two top bits are ORed into a random 16-bit number, so the port falls in 0xC000 to 0xFFFF:
// 0x1234 becomes 0xD234, port 53812.
constexpr uint16_t kEphemeralPorts = 0xC000;

// Without a wait hook this returns at once, and the blocking loops go straight on to their next
// round.
void wait_a_round() {
  if (machine().wait != nullptr) machine().wait();
}
}  // namespace

UdpSocketObject::~UdpSocketObject() {
  if (in_set_) socket::remove(handle_);
}

// The caller holds lock_ and sets state_ itself; taking the lock here would deadlock.
void UdpSocketObject::end(bool keep_in_set) {
  socket::udp_close(handle_);
  // Waits on the descriptor look again: it has hung up.
  fd::notify_readiness();
  // Clearing in_set_ keeps a second close and the destructor from removing the same handle again.
  if (!keep_in_set && in_set_) {
    socket::remove(handle_);
    in_set_ = false;
  }
}

int32_t UdpSocketObject::fstat(fd::StatRecord* record) { return socket_fstat(record); }

uint64_t UdpSocketObject::event_sequence() const {
  // A socket that left the set has no count: the object's stays put.
  return in_set_ ? socket::udp_event_sequence(handle_) : ~uint64_t{0};
}

int32_t UdpSocketObject::close() {
  sync::SpinGuard guard(lock_);
  // A socket that shutdown left in the set leaves it now, so nothing stays
  // behind once the descriptor is gone.
  if (state_ == UdpObjectState::Closed) {
    if (in_set_) end(false);
    return 0;
  }
  end(false);
  state_ = UdpObjectState::Closed;
  return 0;
}

// The argument is ignored: sending and receiving both end. The socket stays in the set, so
// event_sequence still reads its count until close removes it.
int32_t UdpSocketObject::shutdown(int32_t) {
  sync::SpinGuard guard(lock_);
  if (state_ != UdpObjectState::Closed) {
    end(true);
    state_ = UdpObjectState::Closed;
  }
  return 0;
}

int16_t UdpSocketObject::poll(int16_t events) {
  sync::SpinGuard guard(lock_);
  switch (state_) {
    case UdpObjectState::New:
      return fd::kPOLLHUP;
    case UdpObjectState::Closed:
      return 0;
    case UdpObjectState::Bound:
    case UdpObjectState::Connected:
      return socket::udp_poll(handle_, events);
  }
  return 0;
}

// The address must parse, but only its port is used. A failed bind leaves the state New, so the
// caller may try again.
int32_t UdpSocketObject::bind(const void* address, uint32_t length) {
  uint32_t ignored;
  uint16_t port;
  if (!read_sockaddr(address, length, &ignored, &port)) return -fd::kEINVAL;
  sync::SpinGuard guard(lock_);
  if (state_ != UdpObjectState::New) return -fd::kEINVAL;
  int32_t r = socket::udp_bind(handle_, port);
  if (r == 0) state_ = UdpObjectState::Bound;
  return r;
}

int32_t UdpSocketObject::connect(const void* address, uint32_t length) {
  uint32_t remote;
  uint16_t port;
  if (!read_sockaddr(address, length, &remote, &port)) return -fd::kEINVAL;
  sync::SpinGuard guard(lock_);
  // The socket has left the set or was unbound: nothing to connect.
  if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
  if (state_ == UdpObjectState::New) {
    // One port is drawn, without a second try: if the bind fails, its error is returned and the
    // object stays New with no destination. With no random source the port is 49152.
    uint64_t r = machine().random != nullptr ? machine().random() : 0;
    int32_t bound = socket::udp_bind(handle_, static_cast<uint16_t>(kEphemeralPorts | (r & 0xffff)));
    if (bound != 0) return bound;
  }
  remote_address_ = remote;
  remote_port_ = port;
  has_remote_ = true;
  state_ = UdpObjectState::Connected;
  return 0;
}

int64_t UdpSocketObject::sendto(const void* buffer, uint64_t length, const void* address,
                                uint32_t address_length) {
  uint32_t to;
  uint16_t port;
  {
    // The destination is copied under the lock, so a connect running meanwhile cannot pair one
    // peer's address with another's port.
    sync::SpinGuard guard(lock_);
    if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
    if (!read_sockaddr(address, address_length, &to, &port)) {
      if (!has_remote_) return -fd::kEDESTADDRREQ;
      to = remote_address_;
      port = remote_port_;
    }
  }
  for (;;) {
    for (int i = 0; i < kTriesPerRound; ++i) {
      int64_t r = socket::udp_send(handle_, buffer, length, to, port);
      if (r != -fd::kEAGAIN) return r;
    }
    {
      sync::SpinGuard guard(lock_);
      if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
    }
    wait_a_round();
  }
}

int64_t UdpSocketObject::recvfrom(void* buffer, uint64_t length, void* address, uint32_t* address_length) {
  {
    sync::SpinGuard guard(lock_);
    if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
  }
  for (;;) {
    for (int i = 0; i < kTriesPerRound; ++i) {
      uint32_t from = 0;
      uint16_t port = 0;
      int64_t r = socket::udp_recv(handle_, buffer, length, &from, &port);
      // kEAGAIN alone keeps the call waiting; data and other errors go back to the caller at once.
      if (r == -fd::kEAGAIN) continue;
      if (r > 0) write_sockaddr(address, address_length, from, port);
      return r;
    }
    // Closed meanwhile: the handle may already name another socket.
    {
      sync::SpinGuard guard(lock_);
      if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
    }
    wait_a_round();
  }
}

int64_t UdpSocketObject::read_nonblocking(void* buffer, uint64_t length) {
  // Held across the receive, so close cannot remove the handle in the middle of it. kEAGAIN goes
  // to the caller instead of starting a wait.
  sync::SpinGuard guard(lock_);
  if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
  uint32_t from;
  uint16_t port;
  return socket::udp_recv(handle_, buffer, length, &from, &port);
}

int64_t UdpSocketObject::write_nonblocking(const void* buffer, uint64_t length) {
  sync::SpinGuard guard(lock_);
  if (state_ == UdpObjectState::Closed) return -fd::kEBADF;
  if (!has_remote_) return -fd::kEDESTADDRREQ;
  return socket::udp_send(handle_, buffer, length, remote_address_, remote_port_);
}

int32_t UdpSocketObject::set_reuseaddr(bool on) {
  sync::SpinGuard guard(lock_);
  reuseaddr_ = on;
  return 0;
}

fd::OptionResult UdpSocketObject::get_reuseaddr() {
  sync::SpinGuard guard(lock_);
  return {0, reuseaddr_};
}

}  // namespace kernel::net
