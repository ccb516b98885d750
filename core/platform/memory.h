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

// Anonymous memory of whole pages for a buffer that grows by remapping:
// `bytes` is rounded up to whole pages, large pages are asked for the whole
// mapping, and remap_pages grows it in place or moves its pages (mremap),
// never copying them, so a buffer is never resident twice while it grows.
// (Advice given to part of a mapping splits it, and a split mapping can no
// longer be remapped: realloc then copies.) Null when the system refuses;
// a refused remap leaves `p` as it was.
[[nodiscard]] void* map_pages(size_t bytes);
[[nodiscard]] void* remap_pages(void* p, size_t old_bytes, size_t new_bytes);
void unmap_pages(void* p, size_t bytes);
// `bytes` rounded up to whole pages, as the three above take it.
[[nodiscard]] size_t whole_pages(size_t bytes);

// What the C allocator takes for a block asked of `bytes`: a header of one
// word, rounded up to 16 bytes, 32 at least (glibc). For estimates of what
// held values cost: for small blocks the header and rounding are a third.
[[nodiscard]] constexpr uint64_t allocator_block_bytes(uint64_t bytes) {
  return bytes + 8 + 15 < 32 ? 32 : (bytes + 8 + 15) & ~uint64_t{15};
}

// Whether the calling thread's allocations currently go to the database heap.
[[nodiscard]] bool use_db_heap();

// Databases resident in the database heap.
[[nodiscard]] std::atomic<uint64_t>& db_loaded_count();

// The heap maintenance the server asks for. On the image each reaches the
// kernel's heaps and prints its report on the console; hosted both heaps
// are the C allocator's, and the releases ask it to return free memory.
//
// Returns the database heap's wholly free regions to the system and counts
// one database fewer (never below 0): for a database that went, or a load
// that kept none.
void db_release_unused();
// Returns the free pages of both heaps to the system (the database heap's
// regions cut down to what they hold, then the main heap's free regions),
// leaving the count of databases as it is: after bulk work.
void release_free_pages();
// Returns the main heap's free regions to the system.
void release_unused();
// The number of inconsistencies in the database heap's free lists (0 when
// sound; hosted always 0).
[[nodiscard]] uint64_t db_scan_for_errors();
// Prints the database heap's statistics on the image's console; hosted
// nothing.
void print_db_stats();

}  // namespace core::platform::mem
