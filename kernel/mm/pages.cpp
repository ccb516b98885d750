#include "kernel/mm/pages.h"

#include <new>

#include "kernel/arch/x86_64/paging.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/sched/core_local.h"

namespace kernel::mm {

bool scheduler_running = false;

namespace {
uint64_t bitmap[kPageLimit / 64];
alignas(PageAllocator) unsigned char storage[sizeof(PageAllocator)];
PageAllocator* instance = nullptr;
}  // namespace

PageAllocator& page_allocator() {
  if (instance == nullptr)
    instance = new (storage) PageAllocator(bitmap, kPageLimit, arch::x86_64::raw_sink());
  return *instance;
}

uint64_t alloc_page() {
  sched::CoreLocal* core = scheduler_running ? sched::current_core() : nullptr;
  return page_allocator().alloc_page(core != nullptr ? &core->page_cache : nullptr);
}

int32_t map_pages(uint64_t address, uint64_t size, uint64_t flags) {
  return arch::x86_64::map_pages(address, size, flags);
}

}  // namespace kernel::mm
