#pragma once

// Memory figures and the database heap.
//
// On the bootable image the server owns the machine, so "memory in use" is
// the machine's allocated pages. Hosted, other programs share the machine and
// must not count against the database's limit, so the figure is this
// process's resident set size, and the total is the machine's physical
// memory.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace core::platform::mem {

inline constexpr uint64_t kPageSize = 4096;

struct PageTotals {
  uint64_t total = 0;  // pages of physical memory
  uint64_t free = 0;   // pages not in use by this process
};

// Read together, so (total - free) is consistent.
[[nodiscard]] PageTotals page_totals();

// (total - free) × 4096, or 0 when free exceeds total.
[[nodiscard]] uint64_t memory_in_use();

// Bytes of physical memory of the machine.
[[nodiscard]] uint64_t total_memory();

// Routes the calling thread's allocations to the database heap (or, with
// false, back to the main heap) for the guard's lifetime, so a loaded
// database's memory can be returned in one piece. Hosted there is one heap
// and only the flag changes.
class DbHeapScope {
 public:
  explicit DbHeapScope(bool use = true);
  ~DbHeapScope();
  DbHeapScope(const DbHeapScope&) = delete;
  DbHeapScope& operator=(const DbHeapScope&) = delete;

 private:
  bool previous_;
};

// Asks the system to back [p, p + bytes) with large pages where it can
// (Linux: transparent huge pages on request). A hint only; never fails.
void advise_large_pages(void* p, size_t bytes);

// Whether the calling thread's allocations currently go to the database heap.
[[nodiscard]] bool use_db_heap();

// Databases resident in the database heap.
[[nodiscard]] std::atomic<uint64_t>& db_loaded_count();

// Returns wholly free regions of the database heap to the system. Hosted it
// asks the C allocator to return free memory.
void db_release_unused();

}  // namespace core::platform::mem
