#include "kernel/net/tcp/byte_ring.h"

#include <new>

namespace kernel::net::tcp {

bool ByteRing::allocate(uint32_t capacity) {
  release();
  data_ = new (std::nothrow) uint8_t[capacity]();
  if (data_ == nullptr) return false;
  capacity_ = capacity;
  return true;
}

void ByteRing::release() {
  delete[] data_;
  data_ = nullptr;
  capacity_ = head_ = size_ = 0;
}

void ByteRing::copy_in(uint32_t position, const uint8_t* bytes, uint32_t length) {
  uint32_t at = position % capacity_;
  for (uint32_t i = 0; i < length; ++i) {
    data_[at] = bytes[i];
    if (++at == capacity_) at = 0;
  }
}

uint32_t ByteRing::push(const uint8_t* bytes, uint32_t length) {
  uint32_t n = length < free() ? length : free();
  if (n == 0) return 0;
  copy_in(head_ + size_, bytes, n);
  size_ += n;
  return n;
}

void ByteRing::peek(uint32_t offset, uint8_t* out, uint32_t length) const {
  uint32_t at = (head_ + offset) % capacity_;
  for (uint32_t i = 0; i < length; ++i) {
    out[i] = data_[at];
    if (++at == capacity_) at = 0;
  }
}

uint32_t ByteRing::pop(uint8_t* out, uint32_t length) {
  uint32_t n = length < size_ ? length : size_;
  if (n == 0) return 0;
  peek(0, out, n);
  discard(n);
  return n;
}

void ByteRing::discard(uint32_t length) {
  uint32_t n = length < size_ ? length : size_;
  if (n == 0) return;
  head_ = (head_ + n) % capacity_;
  size_ -= n;
}

void ByteRing::write_ahead(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  copy_in(head_ + size_ + offset, bytes, length);
}

void ByteRing::commit(uint32_t length) { size_ += length < free() ? length : free(); }

}  // namespace kernel::net::tcp
