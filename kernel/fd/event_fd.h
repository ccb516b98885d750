#pragma once
// The event counter behind eventfd: one 64-bit counter changed only by
// atomic operations, which a program writes to wake a poll. No operation
// waits or takes a lock.

#include <atomic>
#include <cstdint>

#include "kernel/fd/file_object.h"

namespace kernel::fd {

class EventFdObject : public FileObject {
 public:
  explicit EventFdObject(uint64_t initial) : counter_(initial) {}

  [[nodiscard]] ObjectKind kind() const override { return ObjectKind::EventCounter; }
  [[nodiscard]] uint64_t event_sequence() const override { return sequence_.load(); }

  // Exchanges the counter with 0 and stores the old value (8 bytes,
  // little-endian): 8 also when the counter was 0. -22 below 8 bytes.
  int64_t read(void* buffer, uint64_t length) override;
  // Adds the u64 in the first 8 bytes; -11 (counter unchanged) when the sum
  // would pass 2^64 - 1, -22 below 8 bytes.
  int64_t write(const void* buffer, uint64_t length) override;
  // POLLIN when asked and the counter is not 0; POLLOUT whenever asked.
  int16_t poll(int16_t events) override;
  int64_t read_nonblocking(void* buffer, uint64_t length) override { return read(buffer, length); }
  int64_t write_nonblocking(const void* buffer, uint64_t length) override { return write(buffer, length); }

  [[nodiscard]] uint64_t value() const { return counter_.load(); }

 protected:
  std::atomic<uint64_t> counter_;
  std::atomic<uint64_t> sequence_{0};
};

}  // namespace kernel::fd
