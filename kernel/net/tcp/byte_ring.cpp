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

namespace {
// A copy the compiler may not turn into a call by itself (the kernel's
// memcpy is rep movsb, which the emulator runs far faster than a loop of
// bytes); an empty copy is skipped, as its pointers may be null.
void copy(uint8_t* to, const uint8_t* from, uint32_t length) {
  if (length != 0) __builtin_memcpy(to, from, length);
}
}  // namespace

// Callers keep length within the capacity: the copy wraps at most once.
void ByteRing::copy_in(uint32_t position, const uint8_t* bytes, uint32_t length) {
  uint32_t at = position % capacity_;
  uint32_t first = length < capacity_ - at ? length : capacity_ - at;
  copy(data_ + at, bytes, first);
  copy(data_, bytes + first, length - first);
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
  uint32_t first = length < capacity_ - at ? length : capacity_ - at;
  copy(out, data_ + at, first);
  copy(out + first, data_, length - first);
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
