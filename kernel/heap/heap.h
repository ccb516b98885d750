#pragma once
// The two kernel heaps (main and database) over regions of contiguous pages,
// and the allocator interface that routes every block: allocations by the
// calling thread's database-heap flag, frees and reallocations by address
// (one bit per page and heap below 64 GiB).

#include <cstdint>

#include "kernel/heap/engine.h"
#include "kernel/lib/text.h"
#include "kernel/mm/page_allocator.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::heap {

enum class HeapKind : uint8_t { Main, Database };

constexpr uint64_t kMaxRegions = 4096;
constexpr uint64_t kRoutedBytes = uint64_t{64} << 30;  // the page bitmaps end at 64 GiB
constexpr uint64_t kRoutedPages = kRoutedBytes / mm::kPageSize;
constexpr uint64_t kRouteWords = kRoutedPages / 64;
constexpr uint64_t kInitialHeapPages = 1024;

struct Region {
  uint64_t in_use;
  uint64_t base;
  uint64_t pages;
  uint64_t span_start;
  uint64_t span_end;
};

class Heaps;

class Heap {
 public:
  [[nodiscard]] uint64_t region_count() const { return count_; }
  [[nodiscard]] const Region& region(uint64_t i) const { return regions_[i]; }

 private:
  friend class Heaps;
  Heap() = default;

  sync::SpinLock lock_{sync::Backoff::OnePause};
  HeapEngine engine_;
  Region regions_[kMaxRegions] = {};
  uint64_t count_ = 0;
  uint64_t route_[kRouteWords] = {};
};

// Outcome of one release: what went back to the page allocator.
struct ReleaseResult {
  uint64_t regions_freed;
  uint64_t pages_freed;
};

class Heaps {
 public:
  // pages: where regions come from and go back to (and its counters);
  // report: the console, taking each line in one put (two processors'
  // reports never mix within a line); stop: the machine stop after a misroute report
  // (never returns in the kernel). route_base: the address that the routing
  // bitmaps count from (0 in the kernel). region_limit: regions per heap, at
  // most kMaxRegions (tests use fewer). About 4.3 MB: keep it in static
  // storage or on the heap.
  Heaps(mm::PageAllocator& pages, lib::Sink report, void (*stop)(), uint64_t route_base,
        uint64_t region_limit = kMaxRegions)
      : pages_(pages),
        report_(report),
        stop_(stop),
        route_base_(route_base),
        region_limit_(region_limit < kMaxRegions ? region_limit : kMaxRegions) {}
  Heaps(const Heaps&) = delete;
  Heaps& operator=(const Heaps&) = delete;

  // Boot: hands the main heap its first region. False when the engine refuses it.
  [[nodiscard]] bool claim_initial(uint64_t base, uint64_t pages);

  // The allocator interface. Every call masks interrupts for its duration.
  void* allocate(bool db_flag, uint64_t align, uint64_t size);
  void deallocate(void* ptr, uint64_t align, uint64_t size);
  void* reallocate(bool db_flag, void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size);
  // Bytes usable in the block at ptr; 0 for an address of no heap.
  [[nodiscard]] uint64_t usable_size(const void* ptr);

  // Maintenance calls of the server; each prints its report on the console.
  ReleaseResult release_unused();
  ReleaseResult db_release_unused();
  ReleaseResult db_shrink_regions();
  uint64_t db_scan_for_errors();
  void print_db_stats();

  [[nodiscard]] Heap& heap(HeapKind kind) { return kind == HeapKind::Main ? main_ : db_; }
  // Which heap's bitmap holds the page of address (database tested first).
  [[nodiscard]] bool routed_to(HeapKind kind, uint64_t address) const;

 private:
  void* allocate_in(Heap& heap, HeapKind kind, uint64_t align, uint64_t size);
  bool grow(Heap& heap, HeapKind kind, uint64_t align, uint64_t size);
  bool record_region(Heap& heap, HeapKind kind, uint64_t base, uint64_t pages, Span span);
  void set_route(Heap& heap, uint64_t base, uint64_t pages, bool on);
  ReleaseResult release(Heap& heap, HeapKind kind);
  void report_misroute(void* ptr, uint64_t align, uint64_t size);
  [[nodiscard]] bool in_bitmap(const Heap& heap, uint64_t address) const;

  mm::PageAllocator& pages_;
  lib::Sink report_;
  void (*stop_)();
  uint64_t route_base_;
  uint64_t region_limit_;
  Heap main_;
  Heap db_;
};

}  // namespace kernel::heap
