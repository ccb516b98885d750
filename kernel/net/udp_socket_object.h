#pragma once
// A datagram descriptor: the FileObject over one UDP socket of the stack.
// New until bind or connect (connect binds to a random port from 49152
// first), Closed after close or shutdown. Connecting only sets the default
// destination; datagrams from any source are still received. Blocking
// calls retry five times, then give the processor away (and act on
// signals) before the next five, without a time limit; they hold no lock
// between rounds. The object lock is taken before the network lock.

#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/net/socket_set.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::net {

enum class UdpObjectState : uint8_t { New = 0, Bound = 1, Connected = 2, Closed = 3 };

class UdpSocketObject : public fd::FileObject {
 public:
  // Takes over handle, a UDP socket of the set.
  explicit UdpSocketObject(SocketHandle handle) : handle_(handle) {}
  // An object that never reached a descriptor (or was never closed) still
  // gives its socket back.
  ~UdpSocketObject() override;

  [[nodiscard]] UdpObjectState state() const { return state_; }
  [[nodiscard]] uint64_t event_sequence() const override;

  int64_t read(void* buffer, uint64_t length) override { return recvfrom(buffer, length, nullptr, nullptr); }
  int64_t write(const void* buffer, uint64_t length) override { return sendto(buffer, length, nullptr, 0); }
  int32_t fstat(fd::StatRecord* record) override;
  int32_t close() override;
  int32_t shutdown(int32_t how) override;
  int16_t poll(int16_t events) override;
  int32_t bind(const void* address, uint32_t length) override;
  int32_t connect(const void* address, uint32_t length) override;
  int64_t sendto(const void* buffer, uint64_t length, const void* address, uint32_t address_length) override;
  int64_t recvfrom(void* buffer, uint64_t length, void* address, uint32_t* address_length) override;
  int64_t read_nonblocking(void* buffer, uint64_t length) override;
  int64_t write_nonblocking(const void* buffer, uint64_t length) override;
  int32_t set_reuseaddr(bool on) override;
  fd::OptionResult get_reuseaddr() override;

  // Blocking calls try this many times in a row between waits.
  static constexpr int kTriesPerRound = 5;

 private:
  // Ends the object's use of its socket: unbinds it, and takes it out of
  // the set unless keep_in_set.
  void end(bool keep_in_set);

  bool has_remote_ = false;
  uint32_t remote_address_ = 0;  // network order
  uint16_t remote_port_ = 0;
  SocketHandle handle_;
  bool in_set_ = true;  // the socket is still in the set
  bool reuseaddr_ = false;
  UdpObjectState state_ = UdpObjectState::New;
  sync::SpinLock lock_;
};

}  // namespace kernel::net
