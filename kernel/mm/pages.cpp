/*
 * Builds the one page allocator in static storage on the first call, so no heap is needed, and
 * takes single pages from it without a core cache.
 */
#include "kernel/mm/pages.h"

#include <new>

#include "kernel/logging/kprint.h"

namespace kernel::mm {

namespace {
uint64_t bitmap[kPageLimit / 64];
alignas(PageAllocator) unsigned char storage[sizeof(PageAllocator)];
PageAllocator* instance = nullptr;
}  // namespace

PageAllocator& page_allocator() {
  if (instance == nullptr)
    instance = new (storage) PageAllocator(bitmap, kPageLimit, logging::console_sink());
  return *instance;
}

uint64_t alloc_page() { return page_allocator().alloc_page(nullptr); }

}  // namespace kernel::mm
