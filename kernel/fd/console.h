#pragma once
// The console objects behind descriptors 0, 1 and 2: standard input reads
// COM1, standard output and error write through the kernel console (so
// they also reach a configured log collector). Created once, at boot.

#include "kernel/fd/file_object.h"

namespace kernel::fd {

class ConsoleInput final : public FileObject {
 public:
  [[nodiscard]] ObjectKind kind() const override { return ObjectKind::Console; }
  // Waits (yielding) for the first byte, then takes what is ready, up to
  // length. A length of 0 returns 0 at once. O_NONBLOCK makes no difference.
  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void*, uint64_t) override { return -kEBADF; }
  int32_t fstat(StatRecord* record) override;
  // POLLIN when a byte is ready and asked for; never POLLOUT.
  int16_t poll(int16_t events) override;
  int64_t read_nonblocking(void* buffer, uint64_t length) override { return read(buffer, length); }
  int64_t write_nonblocking(const void*, uint64_t) override { return -kEBADF; }
};

class ConsoleOutput final : public FileObject {
 public:
  [[nodiscard]] ObjectKind kind() const override { return ObjectKind::Console; }
  int64_t read(void*, uint64_t) override { return -kEBADF; }
  // Valid UTF-8 goes out as it is; other bytes each as the character of its
  // value (U+0000 to U+00FF). Always the whole length: output the port or
  // the logger drops still counts as written.
  int64_t write(const void* buffer, uint64_t length) override;
  int32_t fstat(StatRecord* record) override;
  // Writable whenever asked, never readable.
  int16_t poll(int16_t events) override { return static_cast<int16_t>(events & kPOLLOUT); }
  int64_t read_nonblocking(void*, uint64_t) override { return -kEBADF; }
  int64_t write_nonblocking(const void* buffer, uint64_t length) override { return write(buffer, length); }
};

}  // namespace kernel::fd
