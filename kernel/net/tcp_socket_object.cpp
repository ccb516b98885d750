#include "kernel/net/tcp_socket_object.h"

#include <new>

#include "kernel/fd/fd_table.h"
#include "kernel/net/net_state.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/tcp_socket.h"

namespace kernel::net {

namespace {

// Calls attempt until it gives something other than -11 (EAGAIN), in rounds
// of kTriesPerRound with a wait between rounds. The first rounds yield (the
// device has no interrupt: a caller's attempts poll it); after them the
// caller sleeps, where the machine can, until a poll changed its own
// connection: callers that spin, or that all wake at every change, take the
// processor from the one whose data has come. The ticks poll meanwhile.
template <typename Attempt>
auto retry(uint64_t handle, Attempt attempt) {
  const NetMachine& m = machine();
  bool sleeps = m.sleep_on != nullptr && m.wake != nullptr;
  const uint32_t* word = socket::tcp_wait_word(handle);
  for (int round = 0;; ++round) {
    uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (int i = 0; i < TcpSocketObject::kTriesPerRound; ++i) {
      auto r = attempt();
      if (r != -fd::kEAGAIN) return r;
    }
    if (sleeps && round >= TcpSocketObject::kYieldingRounds) {
      m.sleep_on(word, seen);
    } else if (m.wait != nullptr) {
      m.wait();
    }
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

// Each attempt looks at the state and uses the handle in one hold: a close
// by another thread releases the handle, which a new socket may get at once.
template <typename Operation>
int64_t TcpSocketObject::on_connection(Operation operation) {
  sync::SpinGuard guard(lock_);
  if (state_ != TcpObjectState::Connected) return -fd::kENOTCONN;
  return operation(handle_);
}

int64_t TcpSocketObject::connected_handle(uint64_t* handle) {
  return on_connection([&](uint64_t h) {
    *handle = h;
    return int64_t{0};
  });
}

int64_t TcpSocketObject::read(void* buffer, uint64_t length) {
  uint64_t h = 0;
  if (int64_t r = connected_handle(&h); r < 0) return r;
  return retry(h, [&] { return read_nonblocking(buffer, length); });
}

int64_t TcpSocketObject::write(const void* buffer, uint64_t length) {
  uint64_t h = 0;
  if (int64_t r = connected_handle(&h); r < 0) return r;
  return retry(h, [&] { return write_nonblocking(buffer, length); });
}

int64_t TcpSocketObject::read_nonblocking(void* buffer, uint64_t length) {
  return on_connection([&](uint64_t h) { return socket::tcp_recv(h, buffer, length); });
}

int64_t TcpSocketObject::write_nonblocking(const void* buffer, uint64_t length) {
  return on_connection([&](uint64_t h) { return socket::tcp_send(h, buffer, length); });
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
  // The take happens in the same hold as the look: a close between them
  // would release the handle, which a new socket may get at once.
  auto attempt = [&]() -> int32_t {
    sync::SpinGuard guard(lock_);
    if (state_ != TcpObjectState::Listening) return -fd::kEINVAL;  // closed meanwhile
    return socket::tcp_accept(listener, &connection);
  };
  int32_t r = blocking ? retry(listener, attempt) : attempt();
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
  int32_t r = retry(handle_, [&] {
    auto result = static_cast<int32_t>(
        on_connection([](uint64_t h) { return static_cast<int64_t>(socket::tcp_connect_result(h)); }));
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
