#pragma once
// The global allocator of the machine: the kernel's own allocations go to
// the main heap; the program's go to the main heap or, for threads whose
// database-heap flag is set, the database heap. The flag lives in the
// program (its thread-local storage is the program's once it runs) and comes
// with each call. Every call masks interrupts for its duration.

#include <cstdint>

#include "kernel/heap/heap.h"

namespace kernel::heap {

// Boot: the heaps, with the main heap's first region. False when refused.
[[nodiscard]] bool init_heaps(uint64_t base, uint64_t pages);
Heaps& heaps();

void* global_alloc(uint64_t align, uint64_t size);
void global_dealloc(void* ptr, uint64_t align, uint64_t size);
void global_dealloc_masked(void* ptr, uint64_t align, uint64_t size);
void* global_realloc(void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size);
void* global_realloc_masked(void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size);

// The program's allocator: db routes a new block to the database heap; a
// reallocated block stays in its heap.
void* program_alloc(bool db, uint64_t align, uint64_t size);
void* program_realloc(bool db, void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size);
// Bytes usable at a block of either heap.
[[nodiscard]] uint64_t usable_size(const void* ptr);

// The server's maintenance calls.
void release_unused();
void db_release_unused();
void db_shrink_regions();
uint64_t db_scan_for_errors();
void print_db_stats();
void print_db_stats_masked();

}  // namespace kernel::heap
