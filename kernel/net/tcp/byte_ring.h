#pragma once
// A byte ring of fixed capacity: a connection's transmit buffer (bytes from
// the oldest unacknowledged one on) and its receive buffer (bytes in order,
// with room past them where segments that arrived early wait). The storage
// is allocated once, by allocate, and freed with the ring. Not thread-safe.

#include <cstdint>

namespace kernel::net::tcp {

class ByteRing {
 public:
  ByteRing() = default;
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;
  ~ByteRing() { release(); }

  // Zero-filled storage of capacity bytes; false when memory ran out.
  [[nodiscard]] bool allocate(uint32_t capacity);
  void release();
  [[nodiscard]] bool allocated() const { return data_ != nullptr; }

  [[nodiscard]] uint32_t capacity() const { return capacity_; }
  [[nodiscard]] uint32_t size() const { return size_; }
  [[nodiscard]] uint32_t free() const { return capacity_ - size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] bool full() const { return size_ == capacity_; }

  // Appends up to length bytes; returns how many fit.
  uint32_t push(const uint8_t* bytes, uint32_t length);
  // Takes up to length bytes from the front; returns how many.
  uint32_t pop(uint8_t* out, uint32_t length);
  // Copies length bytes from offset (offset + length <= size) without taking them.
  void peek(uint32_t offset, uint8_t* out, uint32_t length) const;
  // Drops up to length bytes from the front.
  void discard(uint32_t length);
  // Writes bytes past the end, offset bytes after it (offset + length <=
  // free), without counting them yet; commit counts them once the bytes
  // before them are there.
  void write_ahead(uint32_t offset, const uint8_t* bytes, uint32_t length);
  void commit(uint32_t length);

 private:
  void copy_in(uint32_t position, const uint8_t* bytes, uint32_t length);

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

}  // namespace kernel::net::tcp
