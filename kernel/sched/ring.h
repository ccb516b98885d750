#pragma once
// A first-in, first-out ring of small values that grows by doubling (at
// least 4 slots). Not thread-safe: its owner's lock guards every call.
// Growth allocates with new[]; the kernel's operator new stops the machine
// when the heap is exhausted, so push never fails.

#include <cstdint>

namespace kernel::sched {

template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { delete[] slots_; }

  [[nodiscard]] uint32_t size() const { return length_; }
  [[nodiscard]] bool empty() const { return length_ == 0; }
  [[nodiscard]] uint32_t capacity() const { return capacity_; }

  void push_back(T value) {
    if (length_ == capacity_) grow();
    slots_[(head_ + length_) % capacity_] = value;
    ++length_;
  }
  // The oldest value; the ring must not be empty.
  T pop_front() {
    T value = slots_[head_];
    head_ = (head_ + 1) % capacity_;
    --length_;
    return value;
  }
  // The newest value; the ring must not be empty.
  [[nodiscard]] T back() const { return slots_[(head_ + length_ - 1) % capacity_]; }
  T pop_back() {
    T value = back();
    --length_;
    return value;
  }
  [[nodiscard]] T at(uint32_t i) const { return slots_[(head_ + i) % capacity_]; }
  // Removes the first slot equal to value, keeping the order of the rest.
  bool remove(T value) {
    for (uint32_t i = 0; i < length_; ++i) {
      if (at(i) != value) continue;
      for (uint32_t j = i; j + 1 < length_; ++j) slots_[(head_ + j) % capacity_] = at(j + 1);
      --length_;
      return true;
    }
    return false;
  }

 private:
  void grow() {
    uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
    T* slots = new T[capacity];
    for (uint32_t i = 0; i < length_; ++i) slots[i] = at(i);
    delete[] slots_;
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t length_ = 0;
};

}  // namespace kernel::sched
