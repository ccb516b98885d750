#pragma once
// The disk under DorvaniFS: whole 4096-byte blocks read, written and flushed
// synchronously. The kernel's block layer implements it; host tests use a
// fake that can lose what was not flushed.

#include <cstdint>

namespace kernel::fs::disk {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  // Whole blocks of the disk (sectors past the last whole block unused).
  [[nodiscard]] virtual uint64_t block_count() const = 0;
  // Each returns 0, or a negated errno (-5 for a device error). A write is
  // in the device's volatile cache until a flush returns 0.
  virtual int32_t read(uint64_t block, uint64_t count, void* out) = 0;
  virtual int32_t write(uint64_t block, uint64_t count, const void* data) = 0;
  virtual int32_t flush() = 0;
};

// The device as the file system drives it: remembers whether anything was
// written since the last flush, so that an ordering point flushes only when
// it must, and refuses requests past the end of the disk.
class Disk {
 public:
  explicit Disk(BlockDevice* device) : device_(device) {}

  [[nodiscard]] BlockDevice* device() const { return device_; }
  [[nodiscard]] uint64_t blocks() const { return device_->block_count(); }
  // A failed read leaves zeros in out.
  int32_t read(uint64_t block, uint64_t count, void* out);
  int32_t write(uint64_t block, uint64_t count, const void* data);
  // An unconditional flush.
  int32_t flush();
  // A flush when anything was written since the last one: everything
  // written before this call is durable when it returns 0.
  int32_t settle();
  [[nodiscard]] bool unflushed() const { return unflushed_; }

 private:
  BlockDevice* device_;
  bool unflushed_ = false;
};

}  // namespace kernel::fs::disk
