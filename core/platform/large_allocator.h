#pragma once

// An allocator for containers that can grow to hundreds of megabytes (the
// graph store's tables). Blocks of 2 MiB and more are aligned to 2 MiB and
// offered to the system for large pages: filling a big table then costs one
// page fault per 2 MiB instead of one per 4 KiB, which dominates the time
// of a load on systems where faults are slow. Smaller blocks come from the
// ordinary allocator. Stateless: all instances are interchangeable.

#include <cstddef>
#include <memory>
#include <new>

#include "core/platform/memory.h"

namespace core::platform {

template <typename T>
struct LargeAllocator {
  using value_type = T;
  static constexpr size_t kLargeBlock = size_t{2} << 20;

  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}

  [[nodiscard]] T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlock) return std::allocator<T>().allocate(n);
    void* p = ::operator new (bytes, std::align_val_t{kLargeBlock});
    mem::advise_large_pages(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kLargeBlock) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    ::operator delete (p, std::align_val_t{kLargeBlock});
  }

  template <typename U>
  friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) {
    return true;
  }
};

}  // namespace core::platform
