#pragma once
// What the virtio library asks of the kernel: memory a device reads and
// writes (DMA), and the address of device registers. The kernel maps
// physical memory one to one, so every address here is the physical one.

#include <cstdint>

namespace kernel::hal {

enum class Direction : uint8_t { ToDevice, FromDevice, Both };

struct DmaRegion {
  uint64_t physical;
  uint8_t* virt;  // the same address
};

// Zeroed pages from the page allocator (its lock masks interrupts). Stops
// the machine with "dma_alloc: out of memory" when none are left.
DmaRegion dma_alloc(uint64_t pages, Direction direction);
// Gives the pages back.
void dma_dealloc(uint64_t physical, void* virt, uint64_t pages);
// Device registers at physical: the same address. Stops the machine with
// "mmio_phys_to_virt: null address" for 0.
volatile uint8_t* mmio_phys_to_virt(uint64_t physical, uint64_t size);
// The device address of a kernel buffer: its own (no bounce buffers). Only
// memory the kernel maps one to one may be shared: never the program's
// anonymous memory (mm/program_memory).
[[nodiscard]] inline uint64_t share(const void* buffer) { return reinterpret_cast<uint64_t>(buffer); }

}  // namespace kernel::hal
