#include "kernel/net/tcp_socket_object.h"

#include <new>

#include "kernel/fd/fd_table.h"
#include "kernel/net/net_state.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/tcp_socket.h"

namespace kernel::net {

namespace {

void wait_a_round() {
  if (machine().wait != nullptr) machine().wait();
}

// Calls attempt until it gives something other than -11 (EAGAIN), in rounds
// of kTriesPerRound with a wait between rounds.
template <typename Attempt>
auto retry(Attempt attempt) {
  for (;;) {
    for (int i = 0; i < TcpSocketObject::kTriesPerRound; ++i) {
      auto r = attempt();
      if (r != -fd::kEAGAIN) return r;
    }
    wait_a_round();
  }
}

}  // namespace

int32_t TcpSocketObject::create() {
  uint64_t handle = 0;
  if (int32_t r = socket::tcp_create(&handle); r < 0) return r;
  auto* object = new (std::nothrow) TcpSocketObject(handle, TcpObjectState::New);
  if (object == nullptr) {
    socket::tcp_release(handle);
    return -fd::kENOMEM;
  }
  return fd::install(object);
}

TcpSocketObject::~TcpSocketObject() {
  if (!released_) socket::tcp_release(handle_);
}

uint64_t TcpSocketObject::event_sequence() const {
  sync::SpinGuard guard(lock_);
  // A closed object's connection is gone: its sequence stays put.
  return released_ ? ~uint64_t{0} : socket::tcp_event_sequence(handle_);
}

int64_t TcpSocketObject::connected_handle(uint64_t* handle) {
  sync::SpinGuard guard(lock_);
  if (state_ != TcpObjectState::Connected) return -fd::kENOTCONN;
  *handle = handle_;
  return 0;
}

int64_t TcpSocketObject::read(void* buffer, uint64_t length) {
  uint64_t h = 0;
  if (int64_t r = connected_handle(&h); r < 0) return r;
  return retry([&] { return socket::tcp_recv(h, buffer, length); });
}

int64_t TcpSocketObject::write(const void* buffer, uint64_t length) {
  uint64_t h = 0;
  if (int64_t r = connected_handle(&h); r < 0) return r;
  return retry([&] { return socket::tcp_send(h, buffer, length); });
}

int64_t TcpSocketObject::read_nonblocking(void* buffer, uint64_t length) {
  uint64_t h = 0;
  if (int64_t r = connected_handle(&h); r < 0) return r;
  return socket::tcp_recv(h, buffer, length);
}

int64_t TcpSocketObject::write_nonblocking(const void* buffer, uint64_t length) {
  uint64_t h = 0;
  if (int64_t r = connected_handle(&h); r < 0) return r;
  return socket::tcp_send(h, buffer, length);
}

int32_t TcpSocketObject::fstat(fd::StatRecord* record) { return socket_fstat(record); }

int32_t TcpSocketObject::close() {
  sync::SpinGuard guard(lock_);
  if (!released_) socket::tcp_release(handle_);
  released_ = true;
  state_ = TcpObjectState::Closed;
  return 0;
}

int32_t TcpSocketObject::shutdown(int32_t how) {
  sync::SpinGuard guard(lock_);
  if (how < 0 || how > 2) return -fd::kEINVAL;
  if (state_ != TcpObjectState::Connected) return -fd::kENOTCONN;
  return socket::tcp_shutdown(handle_, how);
}

int32_t TcpSocketObject::getpeername(void* address, uint32_t* length) {
  sync::SpinGuard guard(lock_);
  uint32_t a = 0;
  uint16_t port = 0;
  if (state_ != TcpObjectState::Connected || !socket::tcp_remote_endpoint(handle_, &a, &port))
    return -fd::kENOTCONN;
  write_sockaddr(address, length, a, port);
  return 0;
}

int32_t TcpSocketObject::getsockname(void* address, uint32_t* length) {
  sync::SpinGuard guard(lock_);
  uint32_t a = 0;
  uint16_t port = 0;
  if (state_ == TcpObjectState::Connected && socket::tcp_local_endpoint(handle_, &a, &port)) {
    write_sockaddr(address, length, a, port);
    return 0;
  }
  if ((state_ == TcpObjectState::Bound || state_ == TcpObjectState::Listening) && bound_port_ != 0) {
    write_sockaddr(address, length, 0, bound_port_);
    return 0;
  }
  return -fd::kEINVAL;
}

int16_t TcpSocketObject::poll(int16_t events) {
  sync::SpinGuard guard(lock_);
  switch (state_) {
    case TcpObjectState::Closed:
      return fd::kPOLLHUP;
    case TcpObjectState::Connected:
      return socket::tcp_poll(handle_, events);
    case TcpObjectState::Listening:
      return socket::tcp_listener_poll(handle_, events);
    case TcpObjectState::New:
    case TcpObjectState::Bound:
      return 0;
  }
  return 0;
}

int32_t TcpSocketObject::bind(const void* address, uint32_t length) {
  uint32_t ignored = 0;
  uint16_t port = 0;
  if (!read_sockaddr(address, length, &ignored, &port)) return -fd::kEINVAL;
  sync::SpinGuard guard(lock_);
  if (state_ != TcpObjectState::New) return -fd::kEINVAL;
  bound_port_ = port;
  state_ = TcpObjectState::Bound;
  return 0;
}

int32_t TcpSocketObject::listen(int32_t backlog) {
  sync::SpinGuard guard(lock_);
  if (state_ == TcpObjectState::Closed) return -fd::kEBADF;
  if (state_ == TcpObjectState::New || state_ == TcpObjectState::Connected) return -fd::kEINVAL;
  if (bound_port_ == 0) {
    // Bound to port 0: the stack picks a free port, as Linux does.
    if (int32_t r = socket::tcp_listen_ephemeral(handle_, backlog, &bound_port_); r != 0) return r;
    state_ = TcpObjectState::Listening;
    return 0;
  }
  if (int32_t r = socket::tcp_listen(handle_, bound_port_, backlog); r != 0) return r;
  state_ = TcpObjectState::Listening;
  return 0;
}

int32_t TcpSocketObject::accept_with(void* address, uint32_t* length, bool blocking) {
  uint64_t listener = 0;
  {
    sync::SpinGuard guard(lock_);
    if (state_ != TcpObjectState::Listening) return -fd::kEINVAL;
    listener = handle_;
  }
  // The stack hands each connection to one accept only.
  uint64_t connection = 0;
  auto attempt = [&]() -> int32_t {
    {
      sync::SpinGuard guard(lock_);
      if (state_ != TcpObjectState::Listening) return -fd::kEINVAL;  // closed meanwhile
    }
    return socket::tcp_accept(listener, &connection);
  };
  int32_t r = blocking ? retry(attempt) : attempt();
  if (r != 0) return r;
  uint32_t a = 0;
  uint16_t port = 0;
  if (socket::tcp_remote_endpoint(connection, &a, &port)) write_sockaddr(address, length, a, port);
  auto* object = new (std::nothrow) TcpSocketObject(connection, TcpObjectState::Connected);
  if (object == nullptr) {
    socket::tcp_release(connection);
    return -fd::kENOMEM;
  }
  // Without a free descriptor the object goes, and lets its connection go
  // with it, rather than leave it in the stack with no owner.
  return fd::install(object);
}

int32_t TcpSocketObject::connect_with(const void* address, uint32_t length, bool blocking) {
  uint32_t remote = 0;
  uint16_t port = 0;
  if (!read_sockaddr(address, length, &remote, &port)) return -fd::kEINVAL;
  TcpObjectState before;
  {
    sync::SpinGuard guard(lock_);
    switch (state_) {
      case TcpObjectState::Listening:
      case TcpObjectState::Closed:
        return -fd::kEISCONN;
      case TcpObjectState::Connected: {
        // A connect again, as non-blocking callers may: how the first went.
        int32_t r = socket::tcp_connect_result(handle_);
        return r == 0 ? -fd::kEISCONN : (r == -fd::kEINPROGRESS ? -fd::kEALREADY : r);
      }
      case TcpObjectState::New:
      case TcpObjectState::Bound:
        break;
    }
    before = state_;
    if (int32_t r = socket::tcp_connect(handle_, remote, port); r != 0) return r;
    state_ = TcpObjectState::Connected;
  }
  if (!blocking) return -fd::kEINPROGRESS;
  int32_t r = retry([&] {
    int32_t result = socket::tcp_connect_result(handle_);
    return result == -fd::kEINPROGRESS ? -fd::kEAGAIN : result;
  });
  if (r != 0) {
    // The handshake failed: the socket may try again.
    sync::SpinGuard guard(lock_);
    if (state_ == TcpObjectState::Connected) state_ = before;
  }
  return r;
}

int32_t TcpSocketObject::set_nodelay(bool on) {
  sync::SpinGuard guard(lock_);
  nodelay_ = on;
  if (state_ != TcpObjectState::Closed) socket::tcp_set_nodelay(handle_, on);
  return 0;
}

fd::OptionResult TcpSocketObject::get_nodelay() {
  sync::SpinGuard guard(lock_);
  return {0, nodelay_};
}

int32_t TcpSocketObject::set_reuseaddr(bool on) {
  sync::SpinGuard guard(lock_);
  reuseaddr_ = on;
  return 0;
}

fd::OptionResult TcpSocketObject::get_reuseaddr() {
  sync::SpinGuard guard(lock_);
  return {0, reuseaddr_};
}

int32_t TcpSocketObject::take_error() {
  sync::SpinGuard guard(lock_);
  return state_ == TcpObjectState::Closed ? 0 : socket::tcp_take_error(handle_);
}

int32_t TcpSocketObject::set_keepalive(bool on) {
  sync::SpinGuard guard(lock_);
  keepalive_ = on;
  if (state_ != TcpObjectState::Closed) socket::tcp_set_keepalive(handle_, on);
  return 0;
}

fd::OptionResult TcpSocketObject::get_keepalive() {
  sync::SpinGuard guard(lock_);
  return {0, keepalive_};
}

}  // namespace kernel::net
