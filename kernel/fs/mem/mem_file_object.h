#pragma once
// An open in-memory file: the shared file and this descriptor's position.
// read, write and lseek take the file's lock, then the object's.

#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/fs/mem/mem_fs.h"

namespace kernel::fs::mem {

class MemFileObject final : public fd::FileObject {
 public:
  // Takes over one reference to file.
  MemFileObject(MemFile* file, bool append) : file_(file) {
    if (append) update_status_flags(0, fd::kO_APPEND);
  }
  ~MemFileObject() override { file_->drop(); }

  [[nodiscard]] fd::ObjectKind kind() const override { return fd::ObjectKind::MemFile; }
  // From the position up to the end; 0 at or past the end (position kept).
  int64_t read(void* buffer, uint64_t length) override;
  // At the position (at the end with O_APPEND), zero-filling a gap; the
  // position moves past the bytes. -28 when the file cannot grow.
  int64_t write(const void* buffer, uint64_t length) override;
  // Whence 0, 1, 2 (from the start, the position, the end); other whence
  // -22. A result below 0 is refused with -22 and the position kept.
  int64_t lseek(int64_t offset, int32_t whence) override;
  int32_t fstat(fd::StatRecord* record) override;
  int64_t read_nonblocking(void* buffer, uint64_t length) override { return read(buffer, length); }
  int64_t write_nonblocking(const void* buffer, uint64_t length) override { return write(buffer, length); }
  int32_t set_permissions(uint32_t) override { return 0; }
  int32_t set_times(int64_t, uint32_t) override { return 0; }

 private:
  MemFile* file_;
  sync::SpinLock lock_;  // guards position_
  uint64_t position_ = 0;
};

}  // namespace kernel::fs::mem
