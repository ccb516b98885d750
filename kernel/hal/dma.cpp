/*
 * Serves device memory from the page allocator and turns physical addresses into pointers by a
 * plain cast, which works only while memory is mapped one to one.
 */
#include "kernel/hal/dma.h"

#include "kernel/arch/x86_64/panic.h"
#include "kernel/mm/pages.h"

namespace kernel::hal {

DmaRegion dma_alloc(uint64_t pages, Direction) {
  uint64_t address = mm::page_allocator().alloc_run(pages);
  if (address == 0) arch::x86_64::panic("dma_alloc: out of memory");
  auto* words = reinterpret_cast<uint64_t*>(address);
  // Clears whole 8-byte words, 512 for each 4 KiB page.
  for (uint64_t i = 0; i < pages * mm::kPageSize / 8; ++i) words[i] = 0;
  return DmaRegion{address, reinterpret_cast<uint8_t*>(address)};
}

void dma_dealloc(uint64_t physical, void*, uint64_t pages) { mm::free_pages(physical, pages); }

volatile uint8_t* mmio_phys_to_virt(uint64_t physical, uint64_t) {
  if (physical == 0) arch::x86_64::panic("mmio_phys_to_virt: null address");
  return reinterpret_cast<volatile uint8_t*>(physical);
}

}  // namespace kernel::hal
