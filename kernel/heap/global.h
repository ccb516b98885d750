#pragma once
// The global allocator of the machine: the main heap and, for threads whose
// database-heap flag is set, the database heap. Every call masks interrupts
// for its duration.

#include <cstdint>

#include "kernel/heap/heap.h"

namespace kernel::heap {

// The calling thread's database-heap flag (0 at thread start).
extern thread_local uint8_t db_heap_flag;

// Boot: the heaps, with the main heap's first region. False when refused.
[[nodiscard]] bool init_heaps(uint64_t base, uint64_t pages);
Heaps& heaps();

void* global_alloc(uint64_t align, uint64_t size);
void global_dealloc(void* ptr, uint64_t align, uint64_t size);
void global_dealloc_masked(void* ptr, uint64_t align, uint64_t size);
void* global_realloc(void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size);
void* global_realloc_masked(void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size);

// The server's maintenance calls.
void release_unused();
void db_release_unused();
void db_shrink_regions();
uint64_t db_scan_for_errors();
void print_db_stats();
void print_db_stats_masked();

}  // namespace kernel::heap
