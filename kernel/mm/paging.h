#pragma once
// Changes to the identity mapping after boot (stack guard pages, device
// memory). Boot maps the first 512 GiB with 1 GiB pages; large pages are
// split on demand.

#include <cstdint>

namespace kernel::mm {

constexpr uint64_t kMapPresent = 1;
constexpr uint64_t kMapWritable = 2;
constexpr uint64_t kMapExecutable = 4;

// Maps [address, address + size) page by page with flags (0 unmaps). Returns
// 0, -22 when an address is at or above 512 GiB or its gigabyte is not
// mapped, -12 when a page table cannot be had. Other processors flush their
// TLBs before it returns.
int32_t map_pages(uint64_t address, uint64_t size, uint64_t flags);

// Whether a read of address would find a present page.
bool page_mapped(uint64_t address);

// Device memory beyond the boot's 512 GiB: maps [address, address + size)
// one to one with 2 MiB pages, one 1 GiB slot at a time, where the slot has
// no mapping yet (a slot already mapped is left alone, so a second device in
// it maps nothing new), and flushes this processor's TLB (only absent
// entries change). report hears of each new table. Returns 0, or a
// DeviceMapFailure.
struct DeviceSlot {
  uint32_t pml4;
  uint32_t pdpt;
  uint64_t start;
  uint64_t end;
  bool new_pdpt;  // a page-directory-pointer table was made for pml4
};
enum DeviceMapFailure : int32_t { kNoPageForPdpt = -1, kNoPageForDirectory = -2, kNotDeviceRange = -3 };
int32_t map_device_memory(uint64_t address, uint64_t size, void (*report)(const DeviceSlot& slot));

}  // namespace kernel::mm
