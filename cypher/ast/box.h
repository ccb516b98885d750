#pragma once

// Box<T>: a child node in its own heap allocation, owned exclusively by its
// parent. Copying a Box copies the node (trees are always copied deeply);
// comparing two Boxes compares the nodes.

#include <utility>

namespace cypher::ast {

template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(new T(std::move(value))) {}
  Box(const Box& other) : ptr_(new T(*other.ptr_)) {}
  // A moved-from Box holds nothing: it may only be destroyed or assigned to.
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Box& operator=(const Box& other) {
    if (this != &other) {
      T* copy = new T(*other.ptr_);
      delete ptr_;
      ptr_ = copy;
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Box() {
    static_assert(sizeof(T) > 0, "Box<T> is destroyed where T is incomplete");
    delete ptr_;
  }

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_; }
  const T* operator->() const { return ptr_; }

  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  T* ptr_;
};

}  // namespace cypher::ast
