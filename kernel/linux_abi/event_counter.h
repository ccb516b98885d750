#pragma once
// eventfd as Linux programs know it: a read of an empty counter waits (or
// gives -11 on a non-blocking descriptor) instead of returning 0, a
// semaphore counter hands out one at a time, and 2^64 - 1 cannot be
// written.

#include "kernel/fd/event_fd.h"

namespace kernel::linux_abi {

class EventCounter final : public fd::EventFdObject {
 public:
  EventCounter(uint64_t initial, bool semaphore) : EventFdObject(initial), semaphore_(semaphore) {}

  int64_t read(void* buffer, uint64_t length) override { return take(buffer, length, true); }
  int64_t read_nonblocking(void* buffer, uint64_t length) override { return take(buffer, length, false); }
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t write_nonblocking(const void* buffer, uint64_t length) override { return write(buffer, length); }

 private:
  int64_t take(void* buffer, uint64_t length, bool wait);
  bool semaphore_;
};

}  // namespace kernel::linux_abi
