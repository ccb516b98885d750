/*
 * Carries bytes between the two ends of a pipe through a ring guarded by a spin lock. A side that
 * moves bytes or closes releases the lock, advances sequence_ and notifies the shared readiness
 * generation, on which a blocked read or write sleeps before checking the ring again. init must
 * succeed first, as the copies use bytes_ unchecked.
 */
#include "kernel/linux_abi/pipe.h"

#include <new>

#include "kernel/linux_abi/readiness.h"

namespace kernel::linux_abi {

bool PipeBuffer::init() {
  bytes_ = new (std::nothrow) uint8_t[kCapacity];
  return bytes_ != nullptr;
}

int64_t PipeBuffer::read(void* buffer, uint64_t length, bool wait) {
  if (length == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  for (;;) {
    // Taken before the ring is examined: bytes written after the unlock then make the wait return
    // at once, where a later reading would miss that wakeup.
    uint32_t seen = readiness_generation();
    uint64_t n = 0;
    bool writer;
    {
      sync::SpinGuard guard(lock_);
      n = length < length_ ? length : length_;
      // With head_ at 65530 and n of 10, this copies indices 65530 to 65535, then 0 to 3, and
      // head_ becomes 4.
      for (uint64_t i = 0; i < n; ++i) out[i] = bytes_[(head_ + i) % kCapacity];
      head_ = (head_ + n) % kCapacity;
      length_ -= n;
      writer = writer_;
    }
    if (n > 0) {
      sequence_.fetch_add(1);
      fd::notify_readiness();
      return static_cast<int64_t>(n);
    }
    // Reached only with the ring empty, so bytes left by a closed writer are still delivered
    // before end of file.
    if (!writer) return 0;
    if (!wait) return -fd::kEAGAIN;
    if (wait_readiness(seen, UINT64_MAX) == WaitEnd::Interrupted) return -fd::kEINTR;
  }
}

int64_t PipeBuffer::write(const void* buffer, uint64_t length, bool wait) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    uint32_t seen = readiness_generation();
    uint64_t n = 0;
    {
      sync::SpinGuard guard(lock_);
      if (!reader_) return done > 0 ? static_cast<int64_t>(done) : -fd::kEPIPE;
      uint64_t room = kCapacity - length_;
      // A blocking write of 100000 bytes into an empty pipe stores 65536, then needs room for the
      // other 34464.
      n = length - done < room ? length - done : room;
      for (uint64_t i = 0; i < n; ++i) bytes_[(head_ + length_ + i) % kCapacity] = in[done + i];
      length_ += n;
    }
    if (n > 0) {
      done += n;
      sequence_.fetch_add(1);
      fd::notify_readiness();
      continue;
    }
    if (!wait) return done > 0 ? static_cast<int64_t>(done) : -fd::kEAGAIN;
    if (wait_readiness(seen, UINT64_MAX) == WaitEnd::Interrupted)
      return done > 0 ? static_cast<int64_t>(done) : -fd::kEINTR;
  }
  return static_cast<int64_t>(done);
}

int16_t PipeBuffer::poll_read(int16_t events) {
  sync::SpinGuard guard(lock_);
  int16_t ready = 0;
  if ((events & fd::kPOLLIN) != 0 && length_ > 0) ready |= fd::kPOLLIN;
  if (!writer_) ready |= fd::kPOLLHUP;
  return ready;
}

int16_t PipeBuffer::poll_write(int16_t events) {
  sync::SpinGuard guard(lock_);
  int16_t ready = 0;
  if ((events & fd::kPOLLOUT) != 0 && length_ < kCapacity) ready |= fd::kPOLLOUT;
  if (!reader_) ready |= fd::kPOLLERR;
  return ready;
}

void PipeBuffer::close_reader() {
  {
    sync::SpinGuard guard(lock_);
    reader_ = false;
  }
  sequence_.fetch_add(1);
  fd::notify_readiness();
}

void PipeBuffer::close_writer() {
  {
    sync::SpinGuard guard(lock_);
    writer_ = false;
  }
  sequence_.fetch_add(1);
  fd::notify_readiness();
}

uint64_t PipeBuffer::available() {
  sync::SpinGuard guard(lock_);
  return length_;
}

PipeEnd::~PipeEnd() {
  if (reads_) {
    buffer_->close_reader();
  } else {
    buffer_->close_writer();
  }
  // Comes last, since dropping the final reference deletes the buffer.
  buffer_->drop();
}

int32_t PipeEnd::fstat(fd::StatRecord* record) {
  fd::clear(record);
  record->mode = fd::kModeFifo | 0600;
  record->nlink = 1;
  record->blksize = 4096;
  return 0;
}

}  // namespace kernel::linux_abi
