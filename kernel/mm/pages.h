#pragma once
// The machine's page allocator (physical = virtual addresses) and the calls
// the rest of the kernel uses.

#include <cstdint>

#include "kernel/mm/page_allocator.h"

namespace kernel::mm {

// The one allocator, over the pages below 512 GiB.
PageAllocator& page_allocator();

// One page, zeroed or not, straight from the bitmap; 0 when none is left.
uint64_t alloc_page();
inline PageRun alloc_pages(uint64_t ideal, uint64_t minimum) {
  return page_allocator().alloc_pages(ideal, minimum);
}
inline void free_pages(uint64_t address, uint64_t count) { page_allocator().free_pages(address, count); }
// Bytes of memory not free: what the server's memory checks read.
inline uint64_t used_bytes() { return page_allocator().used_bytes(); }

}  // namespace kernel::mm
