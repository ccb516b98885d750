#pragma once
// Ascending order of block numbers (distinct or not): insertion sort for a
// few, heap sort beyond, in place and without allocation.

#include <cstddef>
#include <cstdint>

namespace kernel::fs::disk {

void sort_blocks(uint64_t* blocks, size_t count);

}  // namespace kernel::fs::disk
