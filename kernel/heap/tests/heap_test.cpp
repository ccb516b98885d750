/*
 * Runs Heaps over a real PageAllocator whose pages are a 160 MiB block of host memory, so that
 * blocks can be written and read back. The fixture hands the main heap its first region, while the
 * database heap starts with none and grows on its first allocation. Console output is collected in
 * a string and compared with the expected reports, and the machine stop is replaced by an
 * exception. Region tables, page counters and the page allocator's free count are checked against
 * each other after growth and release.
 */
#include "kernel/heap/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kernel::heap::tests::heap_test {
namespace {

constexpr uint64_t kPage = mm::kPageSize;
constexpr uint64_t kArenaPages = 40960;  // 160 MiB of real memory behind the page allocator

// Locks per put, as the kernel's console does: what one put carries stays whole.
struct ConsoleSink {
  std::mutex lock;
  std::string text;
  lib::Sink sink() {
    // The lambda captures nothing, so it can serve as a plain function pointer; the object travels
    // beside it as self. The ConsoleSink must therefore outlive the sinks made from it.
    return lib::Sink{[](void* self, const char* bytes, size_t n) {
                       auto* out = static_cast<ConsoleSink*>(self);
                       std::lock_guard guard(out->lock);
                       out->text.append(bytes, n);
                     },
                     this};
  }
};

struct Stopped {};
// Heaps expects the stop not to return. Throwing keeps to that, since the code after the stop does
// not run, and still gives control back to the test.
[[noreturn]] void stop() { throw Stopped{}; }

class HeapsTest : public ::testing::Test {
 protected:
  // The limit holds for each heap separately; derived fixtures pass a small one to fill the region
  // tables quickly.
  explicit HeapsTest(uint64_t region_limit = kMaxRegions)
      : arena_(static_cast<uint8_t*>(std::aligned_alloc(kPage, kArenaPages * kPage))),
        words_(kArenaPages / 64, 0),
        pages_(words_.data(), kArenaPages, out_.sink(), base()) {
    // The range is given from 0, while the arena's real address goes in as the allocator's base.
    // Page 0 is then reserved, which leaves 40959 free pages before the first region is taken.
    pages_.add_usable_range(0, kArenaPages * kPage);
    pages_.reserve(0, 1);
    // Routing counts from the arena's start, so the host may place the arena anywhere and its
    // pages still fall within the 64 GiB that the bitmaps cover.
    heaps_ = std::make_unique<Heaps>(pages_, out_.sink(), stop, base(), region_limit);
    uint64_t first = pages_.alloc_run(kInitialHeapPages);
    EXPECT_TRUE(heaps_->claim_initial(first, kInitialHeapPages));
    // Later totals start from this figure: the first database growth, for example, brings it to
    // 1024 + 513.
    pages_.counters().heap_pages = kInitialHeapPages;
  }
  ~HeapsTest() override { std::free(arena_); }

  uint64_t base() const { return reinterpret_cast<uint64_t>(arena_); }
  bool in_db(void* p) const { return heaps_->routed_to(HeapKind::Database, reinterpret_cast<uint64_t>(p)); }
  bool in_main(void* p) const { return heaps_->routed_to(HeapKind::Main, reinterpret_cast<uint64_t>(p)); }

  // The order of these members matters, because they are constructed in this order: pages_ takes
  // the arena's address, the console and the bitmap words, and heaps_ takes pages_. The bitmap has
  // one bit per page, 40960 / 64 = 640 words.
  uint8_t* arena_;
  ConsoleSink out_;
  std::vector<uint64_t> words_;
  mm::PageAllocator pages_;
  std::unique_ptr<Heaps> heaps_;
};

TEST_F(HeapsTest, TheFlagPicksTheHeapAndTheAddressRoutesFreesAndReallocs) {
  void* main_block = heaps_->allocate(false, 16, 100);
  void* db_block = heaps_->allocate(true, 16, 100);
  EXPECT_TRUE(in_main(main_block));
  EXPECT_TRUE(in_db(db_block));
  std::memset(db_block, 0x5A, 100);
  // A thread without the flag grows the block: it stays in the database heap.
  void* moved = heaps_->reallocate(false, db_block, 16, 100, 200'000);
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(in_db(moved));
  // The last of the 100 old bytes, so the whole old content came along, whether the block grew in
  // place or moved.
  EXPECT_EQ(static_cast<uint8_t*>(moved)[99], 0x5A);
  heaps_->deallocate(moved, 16, 200'000);
  heaps_->deallocate(main_block, 16, 100);
  EXPECT_EQ(heaps_->db_scan_for_errors(), 0u);
  EXPECT_NE(out_.text.find("heap: db_scan OK\n"), std::string::npos);
}

TEST_F(HeapsTest, FirstDatabaseAllocationGrowsByTwoMegabytesAndAPage) {
  void* p = heaps_->allocate(true, 16, 100);
  ASSERT_NE(p, nullptr);
  // The text is compared whole, so setting up the fixture must print nothing. 2052 KB is 513 pages
  // of 4 KB: 2 MB and one page.
  EXPECT_EQ(out_.text, "db_oom: size=100 align=16 claim_ideal=2052KB regions=0\n");
  const Heap& db = heaps_->heap(HeapKind::Database);
  ASSERT_EQ(db.region_count(), 1u);
  EXPECT_EQ(db.region(0).pages, 513u);
  EXPECT_EQ(pages_.counters().heap_pages.load(), 1024u + 513);
  EXPECT_EQ(pages_.counters().db_regions.load(), 1u);
}

TEST_F(HeapsTest, SuspiciousDatabaseRequestIsReportedAndStillTried) {
  // 3 GiB is more than the arena holds, so the page allocator has to refuse. The failure line
  // checked below shows that the warning alone did not end the attempt.
  EXPECT_EQ(heaps_->allocate(true, 16, uint64_t{3} << 30), nullptr);
  EXPECT_NE(out_.text.find(
                "!!! DB_OOM: SUSPICIOUS alloc size=0xc0000000 (3072 MB) \xe2\x80\x94 possible overflow!\n"),
            std::string::npos);
  EXPECT_NE(out_.text.find("!!! OOM: alloc_pages FAILED\n"), std::string::npos);
  // The heap still serves ordinary requests.
  EXPECT_NE(heaps_->allocate(true, 16, 100), nullptr);
}

TEST_F(HeapsTest, ReleaseCutsARegionToThePageOfItsOnlyBlock) {
  void* head = heaps_->allocate(true, 16, 5 * kPage);
  void* only = heaps_->allocate(true, 16, 100);
  // The first block takes 5 pages plus its header, which pushes the small block just past the
  // start of page 5. Freeing the first block then leaves five free pages before that page and 507
  // after it.
  ASSERT_EQ((reinterpret_cast<uint64_t>(only) - heaps_->heap(HeapKind::Database).region(0).base) / kPage, 5u);
  heaps_->deallocate(head, 16, 5 * kPage);
  std::memset(only, 0x11, 100);
  uint64_t free_before = pages_.free_page_count();
  out_.text.clear();

  ReleaseResult r = heaps_->db_shrink_regions();
  EXPECT_EQ(r.regions_freed, 0u);
  // 513 pages less the one under the block; the cut works on both ends of the region.
  EXPECT_EQ(r.pages_freed, 512u);
  const Region& region = heaps_->heap(HeapKind::Database).region(0);
  EXPECT_EQ(region.pages, 1u);
  // The base moves up to the block's page, while the block itself stays at its address with its
  // bytes untouched.
  EXPECT_EQ(region.base, reinterpret_cast<uint64_t>(only) & ~(kPage - 1));
  EXPECT_EQ(pages_.free_page_count(), free_before + 512);
  EXPECT_EQ(static_cast<uint8_t*>(only)[99], 0x11);
  // 1025 is the main heap's 1024 pages plus the one kept. Free pages divided by 256 give whole
  // megabytes, rounded down.
  EXPECT_EQ(out_.text,
            "heap: db_shrink_regions \xe2\x80\x94 reclaimed 2 MB, db_regions=1, heap_pages=1025, phys_free=" +
                std::to_string(pages_.free_page_count() / 256) + " MB\n");
  // The released pages route nowhere any more: a stale free is caught.
  EXPECT_THROW(heaps_->deallocate(head, 16, 5 * kPage), Stopped);

  // Set by hand so that the release below has a count to lower to 0.
  pages_.counters().db_count = 1;
  heaps_->deallocate(only, 16, 100);
  out_.text.clear();
  r = heaps_->db_release_unused();
  EXPECT_EQ(r.regions_freed, 1u);
  EXPECT_EQ(heaps_->heap(HeapKind::Database).region_count(), 0u);
  EXPECT_EQ(pages_.counters().db_count.load(), 0u);
  EXPECT_EQ(pages_.counters().heap_pages.load(), 1024u);
  // The freed region was a single page by now, and 4 KB rounds down to 0 MB. Only the first line
  // is compared because the report goes on after it.
  EXPECT_EQ(out_.text.substr(0, out_.text.find('\n') + 1),
            "heap: db_release_unused \xe2\x80\x94 freed 1 regions (0 MB), retained 0 regions (0 MB)\n");
}

TEST_F(HeapsTest, DatabaseReleaseListsRetainedRegionsAndNeverWrapsTheCount) {
  void* p = heaps_->allocate(true, 16, 100);
  // A copy, because the release below rewrites the table entry. The block lies in the region's
  // first page, so the cut keeps the base and leaves 4 KB.
  const Region region = heaps_->heap(HeapKind::Database).region(0);
  out_.text.clear();
  (void)heaps_->db_release_unused();
  EXPECT_EQ(pages_.counters().db_count.load(), 0u);  // was 0: stays 0
  // The report counts from the block's header, 8 bytes before the pointer. The 112 bytes are 100 +
  // 8 rounded up to a multiple of 16.
  uint64_t block = reinterpret_cast<uint64_t>(p) - 8;
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "  retained[0]: region=0x%llx..0x%llx (4KB), alloc_span=0x%llx..0x%llx (112 bytes)\n",
                static_cast<unsigned long long>(region.base),
                static_cast<unsigned long long>(region.base + kPage), static_cast<unsigned long long>(block),
                static_cast<unsigned long long>(block + 112));
  EXPECT_EQ(out_.text.substr(0, out_.text.find('\n') + 1), expected);
}

TEST_F(HeapsTest, FreeingAPointerOutsideEveryRegionStopsTheMachine) {
  // The first address past the end of the routing bitmaps, where a lookup must answer no without
  // reading beyond them.
  auto* outside = reinterpret_cast<void*>(base() + (uint64_t{64} << 30));
  EXPECT_THROW(heaps_->deallocate(outside, 8, 24), Stopped);
  char expected[160];
  std::snprintf(
      expected, sizeof expected,
      "!!! HEAP MISROUTE: dealloc ptr=0x%llx size=24 align=8 \xe2\x80\x94 not in any main heap region!\n",
      static_cast<unsigned long long>(reinterpret_cast<uint64_t>(outside)));
  EXPECT_EQ(out_.text, expected);
  // Must neither report nor stop; a Stopped thrown here would fail the test.
  heaps_->deallocate(nullptr, 8, 0);  // a null pointer is no block at all
}

TEST_F(HeapsTest, ASecondFreeIsReportedAndChangesNothing) {
  void* p = heaps_->allocate(false, 16, 100);
  heaps_->deallocate(p, 16, 100);
  out_.text.clear();
  // The page still belongs to the main heap, so routing succeeds and it is the engine that
  // refuses. This gives a report but no stop, unlike an address that belongs to no heap.
  heaps_->deallocate(p, 16, 100);
  char expected[120];
  std::snprintf(expected, sizeof expected, "!!! HEAP: dealloc of a block not in use ptr=0x%llx size=100\n",
                static_cast<unsigned long long>(reinterpret_cast<uint64_t>(p)));
  EXPECT_EQ(out_.text, expected);
  void* a = heaps_->allocate(false, 16, 100);
  void* b = heaps_->allocate(false, 16, 100);
  EXPECT_NE(a, b);  // the block was not put on the free lists twice
}

TEST_F(HeapsTest, ReallocGrowsInPlaceMovesOrFailsKeepingTheBlock) {
  void* a = heaps_->allocate(false, 16, 64);
  EXPECT_EQ(heaps_->reallocate(false, a, 16, 64, 1000), a);  // the rest of the region is free behind it
  // Placed behind the grown block, so the next growth has no room in place.
  void* b = heaps_->allocate(false, 16, 64);
  std::memset(a, 0x77, 1000);
  void* moved = heaps_->reallocate(false, a, 16, 1000, 100'000);  // b is in the way; copied outside the lock
  ASSERT_NE(moved, a);
  EXPECT_EQ(static_cast<uint8_t*>(moved)[999], 0x77);
  // 1 TiB cannot be had. The caller gets nullptr and still owns the old block, whose contents are
  // checked next.
  EXPECT_EQ(heaps_->reallocate(false, moved, 16, 100'000, uint64_t{1} << 40), nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(moved)[999], 0x77);
  // Shrinking keeps the address, and from here on the block's size for deallocate is 10.
  EXPECT_EQ(heaps_->reallocate(false, moved, 16, 100'000, 10), moved);
  heaps_->deallocate(moved, 16, 10);
  heaps_->deallocate(b, 16, 64);
}

TEST_F(HeapsTest, MainReleaseReturnsEmptyRegionsAndTheHeapGrowsAgain) {
  std::vector<void*> blocks;
  // About 10 MB in all, more than the 4 MiB of the initial region, so the heap has to add regions.
  for (int i = 0; i < 100; ++i) blocks.push_back(heaps_->allocate(false, 16, 100'000));
  EXPECT_GT(heaps_->heap(HeapKind::Main).region_count(), 1u);
  for (void* p : blocks) heaps_->deallocate(p, 16, 100'000);
  out_.text.clear();
  ReleaseResult r = heaps_->release_unused();
  // The region from boot is given back like the others; the heap may end up with no region at all.
  EXPECT_EQ(heaps_->heap(HeapKind::Main).region_count(), 0u);
  EXPECT_EQ(pages_.counters().heap_pages.load(), 0u);
  EXPECT_EQ(pages_.free_page_count(), kArenaPages - 1);
  EXPECT_GT(r.regions_freed, 1u);
  // 40959 free pages are just short of 160 MB, and the division rounds down to 159.
  EXPECT_EQ(out_.text, "heap: release_unused \xe2\x80\x94 main_regions=0, heap_pages=0, phys_free=159 MB\n");
  void* again = heaps_->allocate(false, 16, 100);
  EXPECT_TRUE(in_main(again));
}

TEST_F(HeapsTest, DatabaseStatisticsBlock) {
  (void)heaps_->allocate(true, 16, 100);
  pages_.counters().db_count = 2;
  out_.text.clear();
  heaps_->print_db_stats();
  std::string free = std::to_string(pages_.free_page_count());
  std::string free_mb = std::to_string(pages_.free_page_count() / 256);
  // The total counts the reserved page too. The heap figure covers both heaps: 1024 + 513 = 1537
  // pages, or 6 MB rounded down.
  EXPECT_EQ(out_.text,
            "=== DB HEAP STATS ===\n"
            "  db_regions=1 db_pages=513 (2 MB)\n"
            "  retained=1 regions (2 MB pinned)\n"
            "  db_count=2 main_regions=1\n"
            "  phys: total=40960 free=" +
                free + " (" + free_mb +
                " MB) heap=6MB stack=0MB\n"
                "=====================\n");
}

// Many regions, each left with at most a few small blocks: one release takes
// several passes of 64 runs and gives back everything but the pages that
// still hold blocks.
TEST_F(HeapsTest, ReleaseOverManyRegionsTakesSeveralPasses) {
  std::vector<void*> large;
  // Two blocks of 1.5 MB do not fit into a region of 513 pages, so the regions grow in number with
  // the blocks. The small blocks allocated afterwards go into the space left over.
  for (int i = 0; i < 70; ++i) large.push_back(heaps_->allocate(true, 16, 1'500'000));
  std::vector<void*> pins;
  for (int i = 0; i < 60; ++i) {
    void* p = heaps_->allocate(true, 16, 1000);
    std::memset(p, i, 1000);
    pins.push_back(p);
  }
  // A reference to the live heap: the region counts read through it below change with each
  // release.
  const Heap& db = heaps_->heap(HeapKind::Database);
  EXPECT_GE(db.region_count(), 70u);
  for (void* p : large) heaps_->deallocate(p, 16, 1'500'000);
  uint64_t heap_pages_before = pages_.counters().heap_pages.load();
  uint64_t free_before = pages_.free_page_count();

  ReleaseResult r = heaps_->db_shrink_regions();
  EXPECT_GT(r.pages_freed, 64u);
  uint64_t kept_pages = 0;
  for (uint64_t i = 0; i < db.region_count(); ++i) kept_pages += db.region(i).pages;
  // A block of 1000 bytes can straddle a page boundary, so each of the 60 may hold two pages.
  EXPECT_LE(kept_pages, 2u * 60);  // the pages under the pins, nothing else
  // Pages are neither lost nor counted twice: what leaves the heap counter equals what the page
  // allocator gains, and the remainder is the main heap's first region plus the kept pages.
  EXPECT_EQ(pages_.counters().heap_pages.load(), heap_pages_before - r.pages_freed);
  EXPECT_EQ(pages_.counters().heap_pages.load(), kInitialHeapPages + kept_pages);
  EXPECT_EQ(pages_.free_page_count(), free_before + r.pages_freed);
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(in_db(pins[i]));
    EXPECT_EQ(static_cast<uint8_t*>(pins[i])[999], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(heaps_->db_scan_for_errors(), 0u);
  // A second release finds nothing more to give back.
  EXPECT_EQ(heaps_->db_shrink_regions().pages_freed, 0u);
  for (void* p : pins) heaps_->deallocate(p, 16, 1000);
  // Read before the release, which empties the table.
  uint64_t remaining = db.region_count();
  EXPECT_EQ(heaps_->db_shrink_regions().regions_freed, remaining);
  EXPECT_EQ(db.region_count(), 0u);
  EXPECT_EQ(pages_.counters().heap_pages.load(), kInitialHeapPages);
}

TEST_F(HeapsTest, ReportsOfTwoThreadsAtOnceKeepEveryLineWhole) {
  // These two blocks pin a region in each heap for the whole run, which is why the patterns below
  // can expect exactly one database region and one retained line.
  void* db_block = heaps_->allocate(true, 16, 100);
  void* main_block = heaps_->allocate(false, 16, 100);
  out_.text.clear();
  constexpr int kRounds = 300;
  std::thread databases([&] {
    for (int i = 0; i < kRounds; ++i) (void)heaps_->db_release_unused();
  });
  for (int i = 0; i < kRounds; ++i) {
    (void)heaps_->release_unused();
    (void)heaps_->db_shrink_regions();
  }
  // The text is read without the console's lock from here on, so the other thread must have
  // finished.
  databases.join();
  // The whole line has to match one alternative, so a line with a piece of another thread's report
  // inside it fails.
  const std::regex shapes(
      "heap: release_unused \xe2\x80\x94 main_regions=\\d+, heap_pages=\\d+, phys_free=\\d+ MB|"
      "  retained\\[0\\]: region=0x[0-9a-f]+\\.\\.0x[0-9a-f]+ \\(\\d+KB\\), "
      "alloc_span=0x[0-9a-f]+\\.\\.0x[0-9a-f]+ \\(\\d+ bytes\\)|"
      "heap: db_release_unused \xe2\x80\x94 freed \\d+ regions \\(\\d+ MB\\), retained 1 regions \\(\\d+ "
      "MB\\)|"
      "  heap_pages=\\d+ phys_free=\\d+/\\d+ \\(\\d+ MB free\\)|"
      "heap: db_shrink_regions \xe2\x80\x94 reclaimed \\d+ MB, db_regions=1, heap_pages=\\d+, phys_free=\\d+ "
      "MB");
  std::istringstream lines(out_.text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, shapes)) << line;
  // In each round db_release_unused prints three lines, and release_unused and db_shrink_regions
  // one each: 1500 lines in total. The count also catches lines that were lost or joined.
  EXPECT_EQ(count, kRounds * 5);
  heaps_->deallocate(db_block, 16, 100);
  heaps_->deallocate(main_block, 16, 100);
}

class FullRegionTableTest : public HeapsTest {
 protected:
  FullRegionTableTest() : HeapsTest(2) {}
};

TEST_F(FullRegionTableTest, GrowthIntoAFullTableFailsAndKeepsThePages) {
  // The first region holds one block of 3 MB, the second region another.
  ASSERT_NE(heaps_->allocate(false, 16, 3'000'000), nullptr);
  // The initial region has 4 MiB, and about 1.2 MB of it is left after the first block, so this
  // one needs a second region and fills the table.
  ASSERT_NE(heaps_->allocate(false, 16, 3'000'000), nullptr);
  ASSERT_EQ(heaps_->heap(HeapKind::Main).region_count(), 2u);
  uint64_t free_before = pages_.free_page_count();
  out_.text.clear();
  EXPECT_EQ(heaps_->allocate(false, 16, 3'000'000), nullptr);
  EXPECT_EQ(out_.text, "heap: region tracking full\n");
  // The growth had taken pages before it found no room in the table; an equal count shows that
  // they went back.
  EXPECT_EQ(pages_.free_page_count(), free_before);
  EXPECT_NE(heaps_->allocate(false, 16, 1000), nullptr);  // what the regions hold still serves

  // The database heap has a table of its own, so it can still take two regions while the main
  // heap's is full.
  ASSERT_NE(heaps_->allocate(true, 16, 3'000'000), nullptr);
  ASSERT_NE(heaps_->allocate(true, 16, 3'000'000), nullptr);
  out_.text.clear();
  EXPECT_EQ(heaps_->allocate(true, 16, 3'000'000), nullptr);
  // Searched for and not compared whole, because database growth also prints its db_oom line.
  EXPECT_NE(out_.text.find("heap: DB region tracking full\n"), std::string::npos);
}

}  // namespace
}  // namespace kernel::heap::tests::heap_test
