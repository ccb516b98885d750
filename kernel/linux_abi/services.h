#pragma once
// The table of kernel services the program calls directly, without a
// system call: its allocator (malloc and operator new of the program go to
// the kernel's heaps) and the heap-maintenance calls. The loader hands its
// address to the program in the auxiliary vector under kAuxServices; the
// program's shim (programs/shim) reads it with getauxval. Plain C++ types
// only: the program includes this header too.

#include <cstdint>

namespace kernel::linux_abi {

// An auxiliary-vector type Linux does not use ("DV").
constexpr uint64_t kAuxServices = 0x4456;
constexpr uint32_t kServicesVersion = 1;

struct Services {
  uint32_t version;
  uint32_t size;  // sizeof(Services) as the kernel built it
  // A block of size bytes aligned to align (a power of two), from the
  // database heap when db is set; null when memory ran out.
  void* (*allocate)(bool db, uint64_t align, uint64_t size);
  // Frees a block of either heap (null: nothing).
  void (*deallocate)(void* block);
  // The block grown or shrunk to size bytes, in the heap it is in (moved
  // when it cannot grow in place); null, the block unchanged, when memory
  // ran out.
  void* (*reallocate)(void* block, uint64_t align, uint64_t size);
  // Bytes usable in a block.
  uint64_t (*usable_size)(const void* block);
  // Heap maintenance of the server.
  void (*release_unused)();
  void (*db_release_unused)();
  void (*db_shrink_regions)();
  uint64_t (*db_scan_for_errors)();
  void (*print_db_stats_masked)();
  // The count of databases resident in the database heap (atomic adds).
  uint64_t* db_count;
};

}  // namespace kernel::linux_abi
