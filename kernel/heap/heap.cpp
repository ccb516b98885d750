/*
 * Runs two heaps, main and database, each with an engine, a lock, a table of regions and a bitmap
 * with one bit for each page it owns. An allocation asks the engine and, when that has nothing,
 * grow fetches pages, claims them and records the region. Frees and reallocations find the heap
 * from the block's address through the bitmaps, not from a flag. release goes the other way and
 * hands unused pages back. Interrupts are masked before a heap's lock is taken and restored after
 * it is dropped, so that a handler cannot spin on a lock its own processor holds.
 */
#include "kernel/heap/heap.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::heap {

namespace {
using arch::x86_64::InterruptGuard;
using mm::kPageSize;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Larger copies in reallocate drop the heap's lock meanwhile, so that other processors need not
// wait for them.
constexpr uint64_t kCopyOutsideLock = 65536;
// Bounds the array that release keeps on the stack; more runs simply take another pass.
constexpr uint32_t kRunsPerPass = 64;

// Rounds up: 1 and 4096 bytes take one page, 4097 take two.
uint64_t pages_for(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }
uint64_t page_floor(uint64_t address) { return address & ~(kPageSize - 1); }

void copy_bytes(void* to, const void* from, uint64_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
}
// Clears whole words only, so n must be a multiple of 8; the callers pass full pages.
void zero_bytes(uint64_t address, uint64_t n) {
  auto* d = reinterpret_cast<uint64_t*>(address);
  for (uint64_t i = 0; i < n / 8; ++i) d[i] = 0;
}

struct Run {
  uint64_t address;
  uint64_t pages;
};
}  // namespace

// An address 0x45678 above route_base_ is on page 0x45 = 69, which is bit 5 of word 1. The lower
// bound is tested first, since the subtraction would wrap for a smaller address.
bool Heaps::in_bitmap(const Heap& heap, uint64_t address) const {
  if (address < route_base_ || address - route_base_ >= kRoutedBytes) return false;
  uint64_t page = (address - route_base_) / kPageSize;
  return ((heap.route_[page / 64] >> (page % 64)) & 1) != 0;
}

// The database bitmap is asked first, as in the other lookups, so a page marked there never counts
// as main.
bool Heaps::routed_to(HeapKind kind, uint64_t address) const {
  if (in_bitmap(db_, address)) return kind == HeapKind::Database;
  return kind == HeapKind::Main && in_bitmap(main_, address);
}

// Does no range check: base must be page-aligned and the run must lie inside the routed range.
// Zero pages change nothing, which release uses for an empty head or tail.
void Heaps::set_route(Heap& heap, uint64_t base, uint64_t pages, bool on) {
  uint64_t first = (base - route_base_) / kPageSize;
  for (uint64_t p = first; p < first + pages; ++p) {
    uint64_t bit = uint64_t{1} << (p % 64);
    if (on) {
      heap.route_[p / 64] |= bit;
    } else {
      heap.route_[p / 64] &= ~bit;
    }
  }
}

// The caller holds the heap's lock and has checked that the table has a free entry.
bool Heaps::record_region(Heap& heap, HeapKind kind, uint64_t base, uint64_t pages, Span span) {
  heap.regions_[heap.count_++] = Region{1, base, pages, span.start, span.end};
  set_route(heap, base, pages, true);
  auto& regions = kind == HeapKind::Main ? pages_.counters().main_regions : pages_.counters().db_regions;
  regions.store(heap.count_);
  return true;
}

bool Heaps::claim_initial(uint64_t base, uint64_t pages) {
  InterruptGuard irq;
  sync::SpinGuard guard(main_.lock_);
  zero_bytes(base, pages * kPageSize);
  Span span = main_.engine_.claim(base, base + pages * kPageSize);
  if (span.empty() || main_.count_ == region_limit_ || base < route_base_ ||
      base + pages * kPageSize - route_base_ > kRoutedBytes) {
    return false;
  }
  // grow derives the size of later regions from this counter, so the first region has to be
  // counted too.
  pages_.counters().heap_pages.fetch_add(pages);
  return record_region(main_, HeapKind::Main, base, pages, span);
}

// With the heap's lock held: a new region sized to the heap, then the caller
// retries. A region that the routing bitmaps could not cover (table full, or
// memory at or above 64 GiB) goes straight back: its blocks could not be
// freed to the right heap.
bool Heaps::grow(Heap& heap, HeapKind kind, uint64_t align, uint64_t size) {
  uint64_t heap_pages = pages_.counters().heap_pages.load();
  // One 64th of the pages held by both heaps, in bytes: 262144 pages (1 GiB) give 16 MiB. The
  // limits are 2 and 32 MiB, but a larger request raises the amount to its own size.
  uint64_t ideal_bytes = heap_pages * 64;
  if (ideal_bytes < 2 * kMiB) ideal_bytes = 2 * kMiB;
  if (ideal_bytes > 32 * kMiB) ideal_bytes = 32 * kMiB;
  if (size > ideal_bytes) ideal_bytes = size;
  uint64_t extra = align > 16 ? align : 0;
  // The extra page pays for the pad, the sentinel and the block's header: a request of exactly
  // 4096 bytes would not fit in one page. A large alignment adds its own pages, because the engine
  // searches for size plus align.
  uint64_t ideal = pages_for(ideal_bytes) + 1 + pages_for(extra);
  uint64_t minimum = pages_for(size) + 1 + pages_for(extra);
  if (kind == HeapKind::Database) {
    lib::format_line(report_, "db_oom: size={} align={} claim_ideal={}KB regions={}\n", size, align,
                     ideal * 4, heap.count_);
    // Only reports sizes of 2 GiB and more; the request goes on as usual.
    if ((size >> 31) != 0) {
      lib::format_line(report_,
                       "!!! DB_OOM: SUSPICIOUS alloc size=0x{} ({} MB) \xe2\x80\x94 possible overflow!\n",
                       lib::Hex{size}, size / kMiB);
    }
  }
  if (heap.count_ == region_limit_) {
    report_.put(kind == HeapKind::Main ? "heap: region tracking full\n" : "heap: DB region tracking full\n");
    return false;
  }
  mm::PageRun run = pages_.alloc_pages(ideal, minimum);
  if (run.failed) return false;
  uint64_t end = run.address + run.pages * kPageSize;
  if (run.address < route_base_ || end - route_base_ > kRoutedBytes) {
    report_.put(kind == HeapKind::Main ? "heap: region beyond 64 GiB not tracked\n"
                                       : "heap: DB region beyond 64 GiB not tracked\n");
    pages_.free_pages(run.address, run.pages);
    return false;
  }
  pages_.counters().heap_pages.fetch_add(run.pages);
  zero_bytes(run.address, run.pages * kPageSize);
  Span span = heap.engine_.claim(run.address, end);
  // Takes back both steps made so far, the pages and their count, so that a refused region leaves
  // no trace in the counter.
  if (span.empty()) {
    pages_.free_pages(run.address, run.pages);
    pages_.counters().heap_pages.fetch_sub(run.pages);
    return false;
  }
  return record_region(heap, kind, run.address, run.pages, span);
}

// Runs with the heap's lock held and retries once. claim puts the new chunk at the front of its
// list, so the retry is not held up by the engine's bounded search.
void* Heaps::allocate_in(Heap& heap, HeapKind kind, uint64_t align, uint64_t size) {
  if (align < 1) align = 1;
  void* block = heap.engine_.allocate(align, size);
  if (block == nullptr && grow(heap, kind, align, size)) block = heap.engine_.allocate(align, size);
  return block;
}

void* Heaps::allocate(bool db_flag, uint64_t align, uint64_t size) {
  InterruptGuard irq;
  Heap& heap = db_flag ? db_ : main_;
  sync::SpinGuard guard(heap.lock_);
  return allocate_in(heap, db_flag ? HeapKind::Database : HeapKind::Main, align, size);
}

// Gives 0 for an address in neither heap. The bitmap has to be read before locking, because it
// decides which lock to take.
uint64_t Heaps::usable_size(const void* ptr) {
  auto address = reinterpret_cast<uint64_t>(ptr);
  Heap* heap = in_bitmap(db_, address) ? &db_ : in_bitmap(main_, address) ? &main_ : nullptr;
  if (heap == nullptr) return 0;
  InterruptGuard irq;
  sync::SpinGuard guard(heap->lock_);
  return heap->engine_.usable_size(ptr);
}

void Heaps::report_misroute(void* ptr, uint64_t align, uint64_t size) {
  lib::format_line(
      report_,
      "!!! HEAP MISROUTE: dealloc ptr=0x{} size={} align={} \xe2\x80\x94 not in any main heap region!\n",
      lib::Hex{reinterpret_cast<uint64_t>(ptr)}, size, align);
  stop_();
}

// align and size serve the reports only; the engine reads the real size from the block's header.
void Heaps::deallocate(void* ptr, uint64_t align, uint64_t size) {
  if (ptr == nullptr) return;
  uint64_t address = reinterpret_cast<uint64_t>(ptr);
  Heap* heap = in_bitmap(db_, address) ? &db_ : in_bitmap(main_, address) ? &main_ : nullptr;
  if (heap == nullptr) {
    report_misroute(ptr, align, size);
    // There is no heap to free into, so the call must end here even if stop_ returns.
    return;
  }
  bool freed;
  {
    InterruptGuard irq;
    sync::SpinGuard guard(heap->lock_);
    freed = heap->engine_.free(ptr);
  }
  // A second free (or a pointer into a block) leaves the heap as it was.
  if (!freed)
    lib::format_line(report_, "!!! HEAP: dealloc of a block not in use ptr=0x{} size={}\n", lib::Hex{address},
                     size);
}

// Tries the cheap ways first: same size, cutting the tail, growing into the next free chunk. Only
// then does it allocate, copy and free. On a null result for a block of ours, the old block is
// untouched and still belongs to the caller.
void* Heaps::reallocate(bool db_flag, void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size) {
  if (ptr == nullptr) return allocate(db_flag, align, new_size);
  uint64_t address = reinterpret_cast<uint64_t>(ptr);
  // The block stays in its heap whatever the thread's flag says.
  bool in_db = in_bitmap(db_, address);
  if (!in_db && !in_bitmap(main_, address)) {
    report_misroute(ptr, align, old_size);
    return nullptr;
  }
  Heap& heap = in_db ? db_ : main_;
  HeapKind kind = in_db ? HeapKind::Database : HeapKind::Main;
  InterruptGuard irq;
  heap.lock_.lock();
  if (new_size == old_size) {
    heap.lock_.unlock();
    return ptr;
  }
  if (new_size < old_size) {
    heap.engine_.shrink_in_place(ptr, new_size);
    heap.lock_.unlock();
    return ptr;
  }
  if (heap.engine_.grow_in_place(ptr, new_size)) {
    heap.lock_.unlock();
    return ptr;
  }
  // Calls allocate_in and not allocate, which would take the lock already held here.
  void* block = allocate_in(heap, kind, align, new_size);
  if (block == nullptr) {
    heap.lock_.unlock();
    return nullptr;
  }
  if (old_size > kCopyOutsideLock) {
    // Both blocks are marked in use during the copy, so neither can be handed out or cut away by
    // release. Interrupts stay masked; only the lock is dropped.
    heap.lock_.unlock();
    copy_bytes(block, ptr, old_size);
    heap.lock_.lock();
  } else {
    copy_bytes(block, ptr, old_size);
  }
  heap.engine_.free(ptr);
  heap.lock_.unlock();
  return block;
}

// Works in passes: under the lock it cuts regions down and notes the page runs, then gives the
// runs back with the lock dropped. The cursor carries over between passes, and regions added
// meanwhile are appended, so the walk still reaches them. A pass that collects nothing has come to
// the end of the table.
ReleaseResult Heaps::release(Heap& heap, HeapKind kind) {
  ReleaseResult result{0, 0};
  uint64_t cursor = 0;
  for (;;) {
    Run runs[kRunsPerPass];
    uint32_t collected = 0;
    {
      InterruptGuard irq;
      sync::SpinGuard guard(heap.lock_);
      // One region yields up to two runs, a head and a tail, so two entries must be free before it
      // is looked at.
      while (cursor < heap.count_ && collected + 2 <= kRunsPerPass) {
        Region& r = heap.regions_[cursor];
        Span span{r.span_start, r.span_end};
        AllocatedSpan used = heap.engine_.allocated_span(span);
        if (used.empty) {
          heap.engine_.truncate(span, Span{});
          runs[collected++] = Run{r.base, r.pages};
          // The bits must go before the pages do: once returned, a page may join the other heap,
          // and a stale bit would route its blocks wrongly.
          set_route(heap, r.base, r.pages, false);
          ++result.regions_freed;
          // The last region moves into the gap, so the cursor stays put to look at it next. The
          // table therefore keeps no order.
          heap.regions_[cursor] = heap.regions_[heap.count_ - 1];
          heap.regions_[--heap.count_] = Region{};
          continue;
        }
        // For a region 0x100000..0x110000 with blocks from 0x102008 to 0x105408, the kept part is
        // 0x102000..0x106000: head is 2 pages, tail is 10, and 4 remain.
        uint64_t region_end = r.base + r.pages * kPageSize;
        uint64_t new_start = page_floor(used.first);
        uint64_t new_end = page_floor(used.end - 1) + kPageSize;
        uint64_t head = (new_start - r.base) / kPageSize;
        uint64_t tail = (region_end - new_end) / kPageSize;
        if (head != 0 || tail != 0) {
          Span kept = heap.engine_.truncate(span, Span{new_start, new_end});
          // truncate returns the old span when it refuses; the region, its bits and its pages must
          // then stay as they are.
          if (kept.start == new_start && kept.end == new_end) {
            if (head != 0) runs[collected++] = Run{r.base, head};
            if (tail != 0) runs[collected++] = Run{new_end, tail};
            set_route(heap, r.base, head, false);
            set_route(heap, new_end, tail, false);
            r.base = new_start;
            r.pages -= head + tail;
            r.span_start = kept.start;
            r.span_end = kept.end;
          }
        }
        ++cursor;
      }
    }
    auto& regions = kind == HeapKind::Main ? pages_.counters().main_regions : pages_.counters().db_regions;
    regions.store(heap.count_);
    if (collected == 0) break;
    for (uint32_t i = 0; i < collected; ++i) {
      pages_.free_pages(runs[i].address, runs[i].pages);
      pages_.counters().heap_pages.fetch_sub(runs[i].pages);
      result.pages_freed += runs[i].pages;
    }
  }
  return result;
}

// Pages are 4 KiB here, so 256 of them make the MB printed; anything less shows as 0.
ReleaseResult Heaps::release_unused() {
  ReleaseResult r = release(main_, HeapKind::Main);
  lib::format_line(report_,
                   "heap: release_unused \xe2\x80\x94 main_regions={}, heap_pages={}, phys_free={} MB\n",
                   main_.count_, pages_.counters().heap_pages.load(), pages_.free_page_count() / 256);
  return r;
}

ReleaseResult Heaps::db_release_unused() {
  auto& db_count = pages_.counters().db_count;
  uint64_t count = db_count.load();
  // Counts down but never below zero: a failed exchange loads the current value into count, and
  // the loop tests it again.
  while (count != 0 && !db_count.compare_exchange_weak(count, count - 1)) {
  }
  ReleaseResult r = release(db_, HeapKind::Database);
  uint64_t retained = 0;
  uint64_t retained_pages = 0;
  {
    // Locks again after release, since the table may have changed in between. A region emptied
    // meanwhile still counts as retained but gets no line of its own.
    InterruptGuard irq;
    sync::SpinGuard guard(db_.lock_);
    for (uint64_t i = 0; i < db_.count_; ++i) {
      const Region& region = db_.regions_[i];
      AllocatedSpan used = db_.engine_.allocated_span(Span{region.span_start, region.span_end});
      ++retained;
      retained_pages += region.pages;
      if (used.empty) continue;
      lib::format_line(report_,
                       "  retained[{}]: region=0x{}..0x{} ({}KB), alloc_span=0x{}..0x{} ({} bytes)\n", i,
                       lib::Hex{region.span_start}, lib::Hex{region.span_end}, region.pages * 4,
                       lib::Hex{used.first}, lib::Hex{used.end}, used.end - used.first);
    }
  }
  lib::format_line(
      report_, "heap: db_release_unused \xe2\x80\x94 freed {} regions ({} MB), retained {} regions ({} MB)\n",
      r.regions_freed, r.pages_freed / 256, retained, retained_pages / 256);
  uint64_t free = pages_.free_page_count();
  lib::format_line(report_, "  heap_pages={} phys_free={}/{} ({} MB free)\n",
                   pages_.counters().heap_pages.load(), free, pages_.total_pages(), free / 256);
  return r;
}

// Does the same release as db_release_unused, but leaves db_count alone and prints no list of
// regions.
ReleaseResult Heaps::db_shrink_regions() {
  ReleaseResult r = release(db_, HeapKind::Database);
  lib::format_line(
      report_,
      "heap: db_shrink_regions \xe2\x80\x94 reclaimed {} MB, db_regions={}, heap_pages={}, phys_free={} MB\n",
      r.pages_freed / 256, db_.count_, pages_.counters().heap_pages.load(), pages_.free_page_count() / 256);
  return r;
}

uint64_t Heaps::db_scan_for_errors() {
  uint64_t errors;
  {
    InterruptGuard irq;
    sync::SpinGuard guard(db_.lock_);
    errors = db_.engine_.scan_free_lists();
  }
  // The result is printed after the lock is dropped, so the walk over the lists is all that holds
  // up other users of the heap.
  if (errors != 0) {
    lib::format_line(report_, "!!! HEAP CORRUPTION CHECK: db_scan_for_errors found {} error(s)!\n", errors);
  } else {
    report_.put("heap: db_scan OK\n");
  }
  return errors;
}

// Gathers the database heap's figures under one lock so that they agree with each other, then
// prints without it. The counters are read while printing and may already be newer.
void Heaps::print_db_stats() {
  uint64_t regions, pages = 0, retained = 0, retained_pages = 0, total, free;
  {
    InterruptGuard irq;
    sync::SpinGuard guard(db_.lock_);
    total = pages_.total_pages();
    free = pages_.free_page_count();
    regions = db_.count_;
    for (uint64_t i = 0; i < db_.count_; ++i) {
      const Region& region = db_.regions_[i];
      pages += region.pages;
      // Retained means regions with at least one block in use here, whereas db_release_unused
      // counts each region left in the table.
      if (!db_.engine_.allocated_span(Span{region.span_start, region.span_end}).empty) {
        ++retained;
        retained_pages += region.pages;
      }
    }
  }
  auto& c = pages_.counters();
  report_.put("=== DB HEAP STATS ===\n");
  lib::format_line(report_, "  db_regions={} db_pages={} ({} MB)\n", regions, pages, pages / 256);
  lib::format_line(report_, "  retained={} regions ({} MB pinned)\n", retained, retained_pages / 256);
  lib::format_line(report_, "  db_count={} main_regions={}\n", c.db_count.load(), c.main_regions.load());
  lib::format_line(report_, "  phys: total={} free={} ({} MB) heap={}MB stack={}MB\n", total, free,
                   free / 256, c.heap_pages.load() / 256, c.stack_pages.load() / 256);
  report_.put("=====================\n");
}

}  // namespace kernel::heap
