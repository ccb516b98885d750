/*
 * Passes block requests to the device after a range check and tracks whether a write may still be
 * unflushed, so that settle can skip a needless flush.
 */
#include "kernel/fs/disk/device.h"

#include "kernel/fd/records.h"
#include "kernel/fs/disk/format.h"

namespace kernel::fs::disk {

int32_t Disk::read(uint64_t block, uint64_t count, void* out) {
  int32_t status = -fd::kEIO;
  // count is tested first so that blocks() - count cannot wrap; block + count could overflow.
  if (count <= blocks() && block <= blocks() - count) status = device_->read(block, count, out);
  if (status != 0) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (uint64_t i = 0; i < count * kBlockSize; ++i) bytes[i] = 0;
  }
  return status;
}

int32_t Disk::write(uint64_t block, uint64_t count, const void* data) {
  if (count > blocks() || block > blocks() - count) return -fd::kEIO;
  // Set before the write, so that even a failed one makes settle flush.
  unflushed_ = true;
  return device_->write(block, count, data);
}

int32_t Disk::flush() {
  int32_t status = device_->flush();
  if (status == 0) unflushed_ = false;
  return status;
}

int32_t Disk::settle() { return unflushed_ ? flush() : 0; }

}  // namespace kernel::fs::disk
