#pragma once
// A growable array for kernel objects whose size a program decides (file
// contents, directory listings, descriptor lists): growth reports running
// out of memory instead of stopping the machine. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kernel::lib {

template <typename T>
class Vector {
 public:
  Vector() = default;
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
  Vector(Vector&& other) noexcept { swap(other); }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      Vector gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~Vector() { delete[] data_; }

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] size_t capacity() const { return capacity_; }
  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  // Room for n elements; false (nothing changed) when memory ran out.
  [[nodiscard]] bool reserve(size_t n) {
    if (n <= capacity_) return true;
    if (n > SIZE_MAX / sizeof(T)) return false;
    T* fresh = new (std::nothrow) T[n];
    if (fresh == nullptr) return false;
    for (size_t i = 0; i < size_; ++i) fresh[i] = std::move(data_[i]);
    delete[] data_;
    data_ = fresh;
    capacity_ = n;
    return true;
  }
  [[nodiscard]] bool push_back(T value) { return insert(size_, std::move(value)); }
  [[nodiscard]] bool insert(size_t at, T value) {
    if (size_ == capacity_ && !reserve(grown(size_ + 1))) return false;
    for (size_t i = size_; i > at; --i) data_[i] = std::move(data_[i - 1]);
    data_[at] = std::move(value);
    ++size_;
    return true;
  }
  void erase(size_t at) {
    for (size_t i = at; i + 1 < size_; ++i) data_[i] = std::move(data_[i + 1]);
    --size_;
    data_[size_] = T{};
  }
  T pop_back() {
    T value = std::move(data_[size_ - 1]);
    data_[--size_] = T{};
    return value;
  }
  // New elements are value-initialised (zero for numbers); false when
  // memory ran out.
  [[nodiscard]] bool resize(size_t n) {
    if (n > capacity_ && !reserve(n > size_ ? grown(n) : n)) return false;
    for (size_t i = size_; i < n; ++i) data_[i] = T{};
    for (size_t i = n; i < size_; ++i) data_[i] = T{};
    size_ = n;
    return true;
  }
  // Keeps the capacity (as a truncated file keeps its storage).
  void clear() { (void)resize(0); }

 private:
  // Doubling from 8, but never less than asked for.
  size_t grown(size_t needed) const {
    size_t c = capacity_ < 8 ? 8 : (capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2);
    return c < needed ? needed : c;
  }
  void swap(Vector& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Byte-wise order of two byte strings: negative, 0 or positive as a is
// before, equal to or after b.
inline int compare_bytes(const char* a, size_t a_length, const char* b, size_t b_length) {
  size_t n = a_length < b_length ? a_length : b_length;
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

// A byte string owned by the kernel (names in directories).
class String {
 public:
  String() = default;
  // False when memory ran out.
  [[nodiscard]] bool assign(const char* text, size_t length) {
    if (!bytes_.resize(length)) return false;
    for (size_t i = 0; i < length; ++i) bytes_[i] = text[i];
    return true;
  }
  [[nodiscard]] const char* data() const { return bytes_.data(); }
  [[nodiscard]] size_t size() const { return bytes_.size(); }
  // Byte-wise order: negative, 0 or positive as this is before, equal to or
  // after text.
  [[nodiscard]] int compare(const char* text, size_t length) const {
    return compare_bytes(data(), size(), text, length);
  }
  [[nodiscard]] bool equals(const char* text, size_t length) const { return compare(text, length) == 0; }

 private:
  Vector<char> bytes_;
};

}  // namespace kernel::lib
