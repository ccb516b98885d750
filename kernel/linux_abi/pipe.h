#pragma once
// pipe2: a buffer of 64 KiB between a read end and a write end. A read of
// an empty pipe waits while a writer exists (0 once none does); a blocking
// write waits for room until it has written everything; writing with no
// reader gives -32. Non-blocking ends give -11 instead of waiting.

#include <atomic>
#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::linux_abi {

class PipeBuffer {
 public:
  static constexpr uint64_t kCapacity = 65536;
  PipeBuffer() = default;
  PipeBuffer(const PipeBuffer&) = delete;
  PipeBuffer& operator=(const PipeBuffer&) = delete;
  ~PipeBuffer() { delete[] bytes_; }

  // False when memory ran out.
  [[nodiscard]] bool init();
  void retain() { references_.fetch_add(1); }
  void drop() {
    if (references_.fetch_sub(1) == 1) delete this;
  }

  int64_t read(void* buffer, uint64_t length, bool wait);
  int64_t write(const void* buffer, uint64_t length, bool wait);
  [[nodiscard]] int16_t poll_read(int16_t events);
  [[nodiscard]] int16_t poll_write(int16_t events);
  void close_reader();
  void close_writer();
  [[nodiscard]] uint64_t available();
  [[nodiscard]] uint64_t sequence() const { return sequence_.load(); }

 private:
  sync::SpinLock lock_;
  uint8_t* bytes_ = nullptr;
  uint64_t head_ = 0, length_ = 0;  // under lock_
  bool reader_ = true, writer_ = true;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint32_t> references_{1};
};

class PipeEnd final : public fd::FileObject {
 public:
  // Takes over one reference to buffer.
  PipeEnd(PipeBuffer* buffer, bool reads) : buffer_(buffer), reads_(reads) {
    set_status_flags(reads ? fd::kO_RDONLY : fd::kO_WRONLY);
  }
  ~PipeEnd() override;

  [[nodiscard]] fd::ObjectKind kind() const override { return fd::ObjectKind::Pipe; }
  [[nodiscard]] uint64_t event_sequence() const override { return buffer_->sequence(); }
  int64_t read(void* b, uint64_t n) override { return reads_ ? buffer_->read(b, n, true) : -fd::kEBADF; }
  int64_t write(const void* b, uint64_t n) override {
    return reads_ ? -fd::kEBADF : buffer_->write(b, n, true);
  }
  int64_t read_nonblocking(void* b, uint64_t n) override {
    return reads_ ? buffer_->read(b, n, false) : -fd::kEBADF;
  }
  int64_t write_nonblocking(const void* b, uint64_t n) override {
    return reads_ ? -fd::kEBADF : buffer_->write(b, n, false);
  }
  int32_t fstat(fd::StatRecord* record) override;
  int16_t poll(int16_t events) override {
    return reads_ ? buffer_->poll_read(events) : buffer_->poll_write(events);
  }
  [[nodiscard]] uint64_t available() { return reads_ ? buffer_->available() : 0; }

 private:
  PipeBuffer* buffer_;
  bool reads_;
};

}  // namespace kernel::linux_abi
