#include "kernel/mm/page_allocator.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/tests/string_sink.h"

namespace kernel::mm::tests::page_allocator_test {
namespace {

// 4096 pages, nothing touched: the allocator only hands out numbers here.
class PageAllocatorTest : public ::testing::Test {
 protected:
  PageAllocatorTest() : words_(64, 0), pages_(words_.data(), 4096, out_.sink()) {}

  // Frees pages [first, first + count) as boot would from the memory map.
  void usable(uint64_t first, uint64_t count) {
    pages_.add_usable_range(first * kPageSize, count * kPageSize);
  }

  testing::StringSink out_;
  std::vector<uint64_t> words_;
  PageAllocator pages_;
};

TEST_F(PageAllocatorTest, BootCountsWholePagesAndReservesLowMemory) {
  pages_.add_usable_range(0x800, 10 * kPageSize);  // starts mid-page: pages 1..9 only
  EXPECT_EQ(pages_.total_pages(), 10u);
  EXPECT_EQ(pages_.free_page_count(), 9u);
  pages_.reserve(0, 4);
  EXPECT_EQ(pages_.free_page_count(), 6u);
  EXPECT_FALSE(pages_.is_free(3));
  EXPECT_TRUE(pages_.is_free(4));
  EXPECT_EQ(pages_.used_bytes(), 4 * kPageSize);
}

TEST_F(PageAllocatorTest, FragmentedRunsGiveTheMinimumOrTheReport) {
  usable(1, 1000);
  // Free runs of 3 separated by one used page.
  for (uint64_t p = 1; p < 1001; p += 4) pages_.reserve(p + 3, 1);
  PageRun run = pages_.alloc_pages(8, 3);
  EXPECT_FALSE(run.failed);
  EXPECT_EQ(run.pages, 3u);
  EXPECT_EQ(run.address, 1 * kPageSize);

  uint64_t free_before = pages_.free_page_count();
  run = pages_.alloc_pages(8, 4);
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(pages_.free_page_count(), free_before);
  EXPECT_EQ(out_.text,
            "!!! OOM: alloc_pages FAILED\n"
            "  requested: ideal=8 pages (0 MB), min=4 pages (0 MB)\n"
            "  physical: total=1001 free=747 (2 MB free)\n"
            "  heap_pages=0 (0 MB) stack_pages=0\n"
            "  main_regions=0 db_regions=0 db_count=0\n");
}

TEST_F(PageAllocatorTest, RunSearchStartsAtTheHintAndWrapsToTheStart) {
  usable(1, 99);
  uint64_t a = pages_.alloc_run(10);  // pages 1..10, hint 11
  uint64_t b = pages_.alloc_run(80);  // pages 11..90, hint 91
  EXPECT_EQ(a, 1 * kPageSize);
  EXPECT_EQ(b, 11 * kPageSize);
  pages_.free_pages(a, 10);
  // Only 9 pages are left after the hint: the search wraps to page 1.
  EXPECT_EQ(pages_.alloc_run(10), 1 * kPageSize);
  EXPECT_EQ(pages_.alloc_run(10), 0u);
}

TEST_F(PageAllocatorTest, SinglePagesComeFromTheLowestFreePageAndLeaveTheHint) {
  usable(1, 99);
  pages_.reserve(1, 5);
  EXPECT_EQ(pages_.alloc_run(3), 6 * kPageSize);  // hint 9
  pages_.free_pages(2 * kPageSize, 1);
  EXPECT_EQ(pages_.alloc_page(nullptr), 2 * kPageSize);
  EXPECT_EQ(pages_.alloc_page(nullptr), 9 * kPageSize);
  EXPECT_EQ(pages_.alloc_run(2), 10 * kPageSize);  // the hint stayed after the run
}

TEST_F(PageAllocatorTest, DoubleFreeIsReportedOnceAndNotCounted) {
  usable(1, 20);
  uint64_t a = pages_.alloc_run(4);
  pages_.free_pages(a, 4);
  uint64_t free = pages_.free_page_count();
  pages_.free_pages(a, 4);
  EXPECT_EQ(pages_.free_page_count(), free);
  EXPECT_EQ(out_.text, "mem: double-free detected (contiguous)\n");
}

TEST_F(PageAllocatorTest, CoreCacheRefillsInBatchesAndHandsOutItsHighestSlot) {
  usable(1, 200);
  PageCache cache;
  uint64_t first = pages_.alloc_page(&cache);
  EXPECT_EQ(cache.count, 63u);
  EXPECT_EQ(first, 64 * kPageSize);                      // one more than the 63 cached
  EXPECT_EQ(pages_.alloc_page(&cache), 63 * kPageSize);  // the highest filled slot
  EXPECT_EQ(pages_.free_page_count(), 200u - 64);        // cached pages count as used
  while (cache.count > 0) (void)pages_.alloc_page(&cache);
  EXPECT_EQ(pages_.alloc_page(&cache), 128 * kPageSize);  // refilled: pages 65..127, then 128
}

TEST_F(PageAllocatorTest, CacheRefillStopsWhenTheBitmapRunsDry) {
  usable(1, 5);
  PageCache cache;
  EXPECT_EQ(pages_.alloc_page(&cache), 5 * kPageSize);  // all five went to the cache
  EXPECT_EQ(cache.count, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NE(pages_.alloc_page(&cache), 0u);
  EXPECT_EQ(pages_.alloc_page(&cache), 0u);
}

}  // namespace
}  // namespace kernel::mm::tests::page_allocator_test
