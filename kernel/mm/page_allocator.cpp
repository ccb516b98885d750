/*
 * Hands out physical pages from a bitmap in which a set bit means a free page. Single pages come
 * from the lowest free bit, while longer runs are searched first-fit from a moving hint. A page
 * cache takes single pages in batches so that later requests need only the cache's own lock. That
 * lock is taken before the allocator's, an order other code must keep. free_ changes together with
 * the bits, under lock_.
 */
#include "kernel/mm/page_allocator.h"

namespace kernel::mm {

namespace {
constexpr uint64_t kAllOnes = ~uint64_t{0};

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
}  // namespace

PageAllocator::PageAllocator(uint64_t* words, uint64_t capacity_pages, lib::Sink report, uint64_t base)
    : words_(words), base_(base), capacity_(min_u64(capacity_pages, kPageLimit)), report_(report) {}

void PageAllocator::set_range(uint64_t first, uint64_t count, bool free) {
  uint64_t page = first;
  uint64_t end = first + count;
  while (page < end) {
    uint64_t bit = page % 64;
    uint64_t n = min_u64(64 - bit, end - page);
    // Goes word by word: pages 60 to 69 become bits 60-63 of word 0, then bits 0-5 of word 1. A
    // full word has its own case because shifting by 64 is undefined.
    uint64_t mask = (n == 64 ? kAllOnes : ((uint64_t{1} << n) - 1)) << bit;
    if (free) {
      words_[page / 64] |= mask;
    } else {
      words_[page / 64] &= ~mask;
    }
    page += n;
  }
  // No word below lowest_word_ holds a free page, so freeing has to lower it; taking pages may
  // leave it too low, which costs only a longer scan.
  if (free && first / 64 < lowest_word_) lowest_word_ = first / 64;
}

void PageAllocator::add_usable_range(uint64_t address, uint64_t size) {
  sync::IrqSpinGuard guard(lock_);
  // Rounded up while the end is rounded down, so a page only partly inside the range is not handed
  // out.
  uint64_t first = (address + kPageSize - 1) / kPageSize;
  uint64_t end = (address + size) / kPageSize;               // last full page + 1
  if (address + size < address) end = kAllOnes / kPageSize;  // a size that wraps covers the rest
  end = min_u64(end, capacity_);
  for (uint64_t p = first; p < end; ++p) {
    // Pages already free are passed over, so overlapping ranges are counted once in free_.
    if (!is_free(p)) {
      set_range(p, 1, true);
      ++free_;
    }
  }
  // One past the highest usable page, not a count: holes below it are included and show up as used
  // in used_bytes.
  if (end > total_) total_ = end;
}

void PageAllocator::reserve(uint64_t first_page, uint64_t count) {
  sync::IrqSpinGuard guard(lock_);
  uint64_t end = min_u64(first_page + count, capacity_);
  for (uint64_t p = first_page; p < end; ++p) {
    if (is_free(p)) {
      set_range(p, 1, false);
      --free_;
    }
  }
}

bool PageAllocator::is_free(uint64_t page) {
  return page < capacity_ && ((words_[page / 64] >> (page % 64)) & 1) != 0;
}

uint64_t PageAllocator::next_free(uint64_t from, uint64_t end) const {
  while (from < end) {
    // The shift drops the pages below from, so the lowest set bit is the distance to the next free
    // page; it can lie past end, hence the min.
    uint64_t word = words_[from / 64] >> (from % 64);
    if (word != 0) {
      uint64_t page = from + static_cast<uint64_t>(__builtin_ctzll(word));
      return min_u64(page, end);
    }
    from = (from / 64 + 1) * 64;
  }
  return end;
}

uint64_t PageAllocator::next_used(uint64_t from, uint64_t end) const {
  while (from < end) {
    // Inverted before the shift: the zeros shifted in at the top then mean nothing found, where
    // inverting afterwards would turn them into used pages.
    uint64_t word = ~words_[from / 64] >> (from % 64);
    if (word != 0) {
      uint64_t page = from + static_cast<uint64_t>(__builtin_ctzll(word));
      return min_u64(page, end);
    }
    from = (from / 64 + 1) * 64;
  }
  return end;
}

uint64_t PageAllocator::search_locked(uint64_t pages) {
  if (pages == 0) return 0;
  uint64_t end = min_u64(total_, kPageLimit);
  uint64_t start = hint_ < end ? hint_ : 0;
  // First fit from the hint; then runs that start below it.
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t from = pass == 0 ? start : 0;
    // Limits only where a run may start. In the second pass a run that begins below the hint may
    // still extend beyond it, up to end.
    uint64_t last_start = pass == 0 ? end : start;
    if (pass == 1 && start == 0) break;
    uint64_t p = next_free(from, last_start);
    while (p < last_start) {
      // Looks no further than the run needs. If it is too short, no start between p and stop can
      // do better, so the search goes on at stop.
      uint64_t stop = next_used(p, min_u64(end, p + pages));
      if (stop - p >= pages) {
        set_range(p, pages, false);
        free_ -= pages;
        hint_ = p + pages;
        return base_ + p * kPageSize;
      }
      p = next_free(stop, last_start);
    }
  }
  return 0;
}

uint64_t PageAllocator::take_lowest_locked() {
  uint64_t words = (min_u64(total_, capacity_) + 63) / 64;
  for (uint64_t w = lowest_word_; w < words; ++w) {
    if (words_[w] != 0) {
      lowest_word_ = w;
      uint64_t page = w * 64 + static_cast<uint64_t>(__builtin_ctzll(words_[w]));
      // The last word can reach beyond total_, and a bit found there is not a page to give out.
      if (page >= total_) return 0;
      // Clears the lowest set bit, the one just counted: 1100 becomes 1000 in binary.
      words_[w] &= words_[w] - 1;
      --free_;
      return base_ + page * kPageSize;
    }
  }
  // Nothing is free, so later calls fail without a scan until set_range lowers the index.
  lowest_word_ = words;
  return 0;
}

PageRun PageAllocator::alloc_pages(uint64_t ideal, uint64_t minimum) {
  {
    // Both sizes are tried under one hold of the lock, so no other CPU changes the bitmap between
    // them.
    sync::IrqSpinGuard guard(lock_);
    uint64_t address = search_locked(ideal);
    if (address != 0) return {false, address, ideal};
    if (ideal > minimum) {
      address = search_locked(minimum);
      if (address != 0) return {false, address, minimum};
    }
  }
  uint64_t total, free;
  {
    // Figures are copied under the lock and printed without it; they may already differ from those
    // at the moment of failure.
    sync::IrqSpinGuard guard(lock_);
    total = total_;
    free = free_;
  }
  uint64_t heap = counters_.heap_pages.load();
  lib::format_line(report_, "!!! OOM: alloc_pages FAILED\n");
  lib::format_line(report_, "  requested: ideal={} pages ({} MB), min={} pages ({} MB)\n", ideal, ideal / 256,
                   minimum, minimum / 256);
  lib::format_line(report_, "  physical: total={} free={} ({} MB free)\n", total, free, free / 256);
  lib::format_line(report_, "  heap_pages={} ({} MB) stack_pages={}\n", heap, heap / 256,
                   counters_.stack_pages.load());
  lib::format_line(report_, "  main_regions={} db_regions={} db_count={}\n", counters_.main_regions.load(),
                   counters_.db_regions.load(), counters_.db_count.load());
  return {true, 0, 0};
}

uint64_t PageAllocator::alloc_run(uint64_t pages) {
  sync::IrqSpinGuard guard(lock_);
  // Single pages are taken from the bottom and leave hint_ alone.
  if (pages == 1) return take_lowest_locked();
  return search_locked(pages);
}

uint64_t PageAllocator::alloc_page(PageCache* cache) {
  if (cache == nullptr) {
    sync::IrqSpinGuard guard(lock_);
    return take_lowest_locked();
  }
  sync::IrqSpinGuard cache_guard(cache->lock);
  if (cache->count > 0) return cache->slots[--cache->count];
  // Interrupts are already off through the cache guard, so the plain guard is enough here.
  sync::SpinGuard guard(lock_);
  while (cache->count < PageCache::kRefill) {
    uint64_t page = take_lowest_locked();
    if (page == 0) break;
    // Cached pages are already marked used and gone from free_, so the statistics count them as
    // used.
    cache->slots[cache->count++] = page;
  }
  uint64_t page = take_lowest_locked();
  // When memory runs out right after the refill, the caller is served from the cache; 0 is
  // returned only if that is empty too.
  if (page == 0 && cache->count > 0) page = cache->slots[--cache->count];
  return page;
}

void PageAllocator::free_pages(uint64_t address, uint64_t count) {
  bool doubled = false;
  {
    sync::IrqSpinGuard guard(lock_);
    uint64_t first = (address - base_) / kPageSize;
    for (uint64_t p = first; p < first + count; ++p) {
      // set_range does no bounds check, so pages past the bitmap are left out here.
      if (p >= capacity_) continue;
      if (is_free(p)) {
        // Skipping the page keeps free_ right, as its bit was already counted.
        doubled = true;
        continue;
      }
      set_range(p, 1, true);
      ++free_;
    }
  }
  // Reported outside the lock: the port may be slow.
  if (doubled) report_.put("mem: double-free detected (contiguous)\n");
}

uint64_t PageAllocator::total_pages() {
  sync::IrqSpinGuard guard(lock_);
  return total_;
}

uint64_t PageAllocator::free_page_count() {
  sync::IrqSpinGuard guard(lock_);
  return free_;
}

uint64_t PageAllocator::used_bytes() {
  sync::IrqSpinGuard guard(lock_);
  return (total_ - free_) * kPageSize;
}

}  // namespace kernel::mm
