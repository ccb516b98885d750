#pragma once
// The physical page allocator: one bit per 4 KiB page (1 = free) over the
// pages below 512 GiB, first-fit runs from a hint, single pages from the
// lowest free one. All state is guarded by one lock, always taken with
// interrupts masked.

#include <atomic>
#include <cstdint>

#include "kernel/lib/text.h"
#include "kernel/mm/page_cache.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::mm {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPageLimit = uint64_t{1} << 27;  // pages below 512 GiB

// Figures kept beside the allocator for its reports; the heaps and the task
// stacks maintain them.
struct MemoryCounters {
  std::atomic<uint64_t> heap_pages{0};
  std::atomic<uint64_t> stack_pages{0};
  std::atomic<uint64_t> main_regions{0};
  std::atomic<uint64_t> db_regions{0};
  std::atomic<uint64_t> db_count{0};
};

struct PageRun {
  bool failed;
  uint64_t address;
  uint64_t pages;
};

class PageAllocator {
 public:
  // words: the bitmap's storage, zeroed (nothing free), covering
  // capacity_pages pages (a multiple of 64, at most kPageLimit). report:
  // where the out-of-memory and double-free lines go. base: the address of
  // page 0 (0 in the kernel; host tests put their pages in an arena).
  // Addresses returned are never 0 on success: boot keeps page 0 used.
  PageAllocator(uint64_t* words, uint64_t capacity_pages, lib::Sink report, uint64_t base = 0);

  // Boot: marks free every whole page inside [address, address + size),
  // raising the total to the end of the range.
  void add_usable_range(uint64_t address, uint64_t size);
  // Boot: marks pages [first, first + count) used.
  void reserve(uint64_t first_page, uint64_t count);

  // A contiguous run of ideal pages, else of minimum pages; on failure the
  // five-line out-of-memory report.
  PageRun alloc_pages(uint64_t ideal, uint64_t minimum);
  // A contiguous run of exactly pages, silently; 0 on failure.
  uint64_t alloc_run(uint64_t pages);
  // The lowest free page straight from the bitmap (cache null), or through a
  // core's cache; 0 when none is left.
  uint64_t alloc_page(PageCache* cache);
  // Returns count pages from address (lower bits ignored). A page that is
  // already free is reported and skipped.
  void free_pages(uint64_t address, uint64_t count);

  [[nodiscard]] uint64_t total_pages();
  [[nodiscard]] uint64_t free_page_count();
  [[nodiscard]] uint64_t used_bytes();
  [[nodiscard]] bool is_free(uint64_t page);
  [[nodiscard]] MemoryCounters& counters() { return counters_; }
  [[nodiscard]] sync::SpinLock& lock() { return lock_; }

 private:
  uint64_t search_locked(uint64_t pages);
  uint64_t take_lowest_locked();
  uint64_t next_free(uint64_t from, uint64_t end) const;
  uint64_t next_used(uint64_t from, uint64_t end) const;
  void set_range(uint64_t first, uint64_t count, bool free);

  uint64_t* words_;
  uint64_t base_;
  uint64_t capacity_;
  lib::Sink report_;
  uint64_t total_ = 0;
  uint64_t free_ = 0;
  uint64_t hint_ = 0;
  uint64_t lowest_word_ = 0;  // no word below it has a free page
  sync::SpinLock lock_;
  MemoryCounters counters_;
};

}  // namespace kernel::mm
