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

}  // namespace kernel::mm
