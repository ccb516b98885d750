#pragma once
// One owned 4096-byte block image (none until allocated). Move-only.

#include <cstdint>
#include <new>

#include "kernel/fs/disk/format.h"

namespace kernel::fs::disk {

class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  BlockBuffer(BlockBuffer&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  BlockBuffer& operator=(BlockBuffer&& other) noexcept {
    if (this != &other) {
      delete[] data_;
      data_ = other.data_;
      other.data_ = nullptr;
    }
    return *this;
  }
  ~BlockBuffer() { delete[] data_; }

  // A zeroed block (kept when one is held); false when memory ran out.
  [[nodiscard]] bool allocate() {
    if (data_ == nullptr) data_ = new (std::nothrow) uint8_t[kBlockSize];
    if (data_ == nullptr) return false;
    for (uint32_t i = 0; i < kBlockSize; ++i) data_[i] = 0;
    return true;
  }
  // A copy of image (4096 bytes); false when memory ran out.
  [[nodiscard]] bool assign(const uint8_t* image) {
    if (data_ == nullptr) data_ = new (std::nothrow) uint8_t[kBlockSize];
    if (data_ == nullptr) return false;
    for (uint32_t i = 0; i < kBlockSize; ++i) data_[i] = image[i];
    return true;
  }
  void reset() {
    delete[] data_;
    data_ = nullptr;
  }
  [[nodiscard]] uint8_t* data() { return data_; }
  [[nodiscard]] const uint8_t* data() const { return data_; }
  [[nodiscard]] bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
};

}  // namespace kernel::fs::disk
