#pragma once
// A stream descriptor: the FileObject over one TCP connection of the stack
// (kernel/net/tcp_socket.h). New until bind, connect or listen; Listening
// after listen, with the stack's queue of connections that accept hands
// out as new Connected objects; Connected from connect on; Closed after
// close, which lets the connection finish sending what it holds. shutdown
// ends one or both directions and leaves the object Connected. Blocking
// calls retry five times, then give the processor away (and act on
// signals) before the next five, without a time limit; they hold no lock
// between rounds. The object lock is taken before the network lock.

#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::net {

enum class TcpObjectState : uint8_t { New = 0, Bound = 1, Listening = 2, Connected = 3, Closed = 4 };

class TcpSocketObject : public fd::FileObject {
 public:
  // Takes over handle, a TCP connection of the stack, in state.
  TcpSocketObject(uint64_t handle, TcpObjectState state) : handle_(handle), state_(state) {}
  // An object that never reached a descriptor (or was never closed) still
  // lets its connection go.
  ~TcpSocketObject() override;

  // A new socket's descriptor (the system call socket), or an error.
  [[nodiscard]] static int32_t create();

  [[nodiscard]] TcpObjectState state() const { return state_; }
  [[nodiscard]] uint64_t handle() const { return handle_; }
  // The connection's (or listener's) event count, and a close's step.
  [[nodiscard]] uint64_t event_sequence() const override;

  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void* buffer, uint64_t length) override;
  int32_t fstat(fd::StatRecord* record) override;
  int32_t close() override;
  int32_t shutdown(int32_t how) override;
  int32_t getpeername(void* address, uint32_t* length) override;
  int32_t getsockname(void* address, uint32_t* length) override;
  int16_t poll(int16_t events) override;
  int32_t bind(const void* address, uint32_t length) override;
  int32_t listen(int32_t backlog) override;
  int32_t accept(void* address, uint32_t* length) override { return accept_with(address, length, true); }
  int32_t connect(const void* address, uint32_t length) override {
    return connect_with(address, length, true);
  }
  int64_t sendto(const void* buffer, uint64_t length, const void*, uint32_t) override {
    return write(buffer, length);
  }
  int64_t recvfrom(void* buffer, uint64_t length, void*, uint32_t*) override { return read(buffer, length); }
  int64_t read_nonblocking(void* buffer, uint64_t length) override;
  int64_t write_nonblocking(const void* buffer, uint64_t length) override;
  int32_t accept_nonblocking(void* address, uint32_t* length) override {
    return accept_with(address, length, false);
  }
  int32_t connect_nonblocking(const void* address, uint32_t length) override {
    return connect_with(address, length, false);
  }
  int32_t set_nodelay(bool on) override;
  fd::OptionResult get_nodelay() override;
  int32_t set_reuseaddr(bool on) override;
  fd::OptionResult get_reuseaddr() override;
  int32_t take_error() override;
  int32_t set_keepalive(bool on) override;
  fd::OptionResult get_keepalive() override;

  // Blocking calls try this many times in a row between waits.
  static constexpr int kTriesPerRound = 5;
  // Blocking calls yield this many rounds before they sleep.
  static constexpr int kYieldingRounds = 4;

 private:
  int32_t accept_with(void* address, uint32_t* length, bool blocking);
  int32_t connect_with(const void* address, uint32_t length, bool blocking);
  // The handle while Connected, else the error of the call (-107 ENOTCONN).
  [[nodiscard]] int64_t connected_handle(uint64_t* handle);
  // operation(handle) while Connected, in one hold of the lock; else -107.
  template <typename Operation>
  int64_t on_connection(Operation operation);

  uint64_t handle_;
  uint16_t bound_port_ = 0;
  bool nodelay_ = false;
  bool reuseaddr_ = false;
  bool keepalive_ = false;
  bool released_ = false;  // the connection was let go
  TcpObjectState state_;
  mutable sync::SpinLock lock_;
};

}  // namespace kernel::net
