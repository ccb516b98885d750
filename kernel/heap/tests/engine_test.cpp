/*
 * Drives HeapEngine directly on page-aligned host memory, with no page allocator, routing or lock
 * in between. The fixture claims one 64-page span before a test, and the memory is given back to
 * the host afterwards. The tests allocate, free, resize and truncate, then use scan_free_lists as
 * the judge of the engine's state: 0 means that it found no damage. Expected addresses rest on the
 * layout: 8 bytes of header lie before a block, and header plus block are rounded up to a multiple
 * of 16.
 */
#include "kernel/heap/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace kernel::heap::tests::engine_test {
namespace {

constexpr uint64_t kPage = 4096;

// One engine over page-aligned memory of its own.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { claim(64); }
  void TearDown() override {
    for (void* m : memory_) std::free(m);
  }
  // Records both the memory, for TearDown to free, and the span that the engine returned. Spans
  // stay in claim order, so span() is the one from SetUp even after a test claims more.
  Span claim(uint64_t pages) {
    void* m = std::aligned_alloc(kPage, pages * kPage);
    memory_.push_back(m);
    auto base = reinterpret_cast<uint64_t>(m);
    spans_.push_back(engine_.claim(base, base + pages * kPage));
    return spans_.back();
  }
  Span span() const { return spans_[0]; }

  HeapEngine engine_;
  std::vector<void*> memory_;
  std::vector<Span> spans_;
};

TEST_F(EngineTest, RandomOperationsKeepBlocksApartAlignedAndIntact) {
  std::mt19937_64 rng(7);
  struct Block {
    uint64_t size;
    uint8_t fill;
  };
  // Keyed by address, so the neighbours of a new block are found by one lookup. This is the test's
  // own record of what is allocated, independent of the engine's.
  std::map<uint64_t, Block> live;
  // A mismatch leaves only this lambda, so a damaged block gives one failure and not one for each
  // byte.
  auto check = [&](uint64_t p, const Block& b) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    for (uint64_t i = 0; i < b.size; ++i) ASSERT_EQ(bytes[i], b.fill) << "block at " << p;
  };
  for (int step = 0; step < 20000; ++step) {
    uint64_t op = rng() % 10;
    if (op < 5 || live.empty()) {
      uint64_t size = 1 + rng() % (rng() % 8 == 0 ? 20000 : 300);
      // One request in eight takes an alignment from 16 to 4096, the others 1 to 16.
      uint64_t align = uint64_t{1} << (rng() % 8 == 0 ? 4 + rng() % 9 : rng() % 5);
      void* p = engine_.allocate(align, size);
      // A full span is a legal outcome here; the step is skipped and later frees make room again.
      if (p == nullptr) continue;
      auto a = reinterpret_cast<uint64_t>(p);
      ASSERT_EQ(a % align, 0u);
      ASSERT_GE(engine_.usable_size(p), size);
      // The first live block at or above the new one must begin no earlier than the new block
      // ends, and the one before it must end no later than the new block begins. With the map
      // ordered by address, these two comparisons rule out an overlap with any live block.
      auto next = live.lower_bound(a);
      if (next != live.end()) {
        ASSERT_LE(a + size, next->first);
      }
      if (next != live.begin()) {
        ASSERT_LE(std::prev(next)->first + std::prev(next)->second.size, a);
      }
      auto fill = static_cast<uint8_t>(rng());
      std::memset(p, fill, size);
      live[a] = {size, fill};
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      check(it->first, it->second);
      void* p = reinterpret_cast<void*>(it->first);
      if (op < 8) {
        ASSERT_TRUE(engine_.free(p));
        live.erase(it);
      } else if (op == 8) {
        // Neither zero nor larger than the old size: 1 stays 1, 2 stays 2, 300 becomes 151.
        uint64_t smaller = 1 + it->second.size / 2;
        engine_.shrink_in_place(p, smaller);
        it->second.size = smaller;
      } else if (engine_.grow_in_place(p, it->second.size * 2)) {
        // Filling the doubled size writes to the bytes just gained, so a growth that ran into a
        // neighbour shows up when that neighbour is checked. When growth is refused, the block
        // keeps its old size and contents.
        std::memset(p, it->second.fill, it->second.size * 2);
        it->second.size *= 2;
      }
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(engine_.scan_free_lists(), 0u);
    }
  }
  for (auto& [a, b] : live) {
    check(a, b);
    ASSERT_TRUE(engine_.free(reinterpret_cast<void*>(a)));
  }
  EXPECT_EQ(engine_.scan_free_lists(), 0u);
  EXPECT_TRUE(engine_.allocated_span(span()).empty);
  // Everything merged back into the one chunk between the pad and the sentinel.
  EXPECT_EQ(engine_.listed_free_bytes(), span().end - span().start - 16);
}

TEST_F(EngineTest, FreeRefusesWhatIsNotAnInUseBlock) {
  void* p = engine_.allocate(16, 100);
  ASSERT_TRUE(engine_.free(p));
  EXPECT_FALSE(engine_.free(p));
  EXPECT_EQ(engine_.scan_free_lists(), 0u);
}

TEST_F(EngineTest, AllocatedSpanRunsFromTheFirstToTheEndOfTheLastBlock) {
  void* a = engine_.allocate(16, 100);
  void* b = engine_.allocate(16, 5000);
  void* c = engine_.allocate(16, 100);
  AllocatedSpan used = engine_.allocated_span(span());
  // The used span begins at the header of the first block and not at the pointer handed out.
  EXPECT_EQ(used.first, reinterpret_cast<uint64_t>(a) - 8);
  // 100 bytes and the 8-byte header make 108, rounded up to 112.
  EXPECT_EQ(used.end, reinterpret_cast<uint64_t>(c) - 8 + 112);
  ASSERT_TRUE(engine_.free(a));
  ASSERT_TRUE(engine_.free(c));
  used = engine_.allocated_span(span());
  EXPECT_EQ(used.first, reinterpret_cast<uint64_t>(b) - 8);
  // usable_size leaves out the header, so 8 is added to get the whole chunk.
  EXPECT_EQ(used.end, reinterpret_cast<uint64_t>(b) - 8 + engine_.usable_size(b) + 8);
}

// Cuts around a block at every offset of a page: the gap before the block may
// be none, a 16-byte fragment or a listed chunk, and the heap stays sound.
TEST_F(EngineTest, TruncateKeepsEveryLayoutOfTheGapsConsistent) {
  for (uint64_t gap = 0; gap <= 80; gap += 16) {
    // A fresh engine for each gap makes the filler start right behind the pad, which the address
    // arithmetic below depends on.
    HeapEngine engine;
    void* m = std::aligned_alloc(kPage, 8 * kPage);
    auto base = reinterpret_cast<uint64_t>(m);
    Span s = engine.claim(base, base + 8 * kPage);
    // The filler ends gap bytes after the fourth page's first header slot.
    void* filler = engine.allocate(16, 3 * kPage + gap - 8);
    // With gap 16 the filler asks for 12296 bytes and takes a chunk of 12304. That chunk starts 8
    // bytes into the span, so this block's header lands at base + 12312, which is three pages + 8
    // + 16.
    void* block = engine.allocate(16, 200);
    ASSERT_EQ(reinterpret_cast<uint64_t>(block) - 8, base + 3 * kPage + 8 + gap);
    ASSERT_TRUE(engine.free(filler));
    AllocatedSpan used = engine.allocated_span(s);
    uint64_t start = used.first & ~(kPage - 1);
    // The 1 is subtracted so that a block ending exactly on a page boundary does not pull in the
    // page after it.
    uint64_t end = ((used.end - 1) & ~(kPage - 1)) + kPage;
    ASSERT_EQ(start, base + 3 * kPage);
    Span kept = engine.truncate(s, Span{start, end});
    ASSERT_EQ(kept.start, start) << gap;
    ASSERT_EQ(kept.end, base + 4 * kPage) << gap;
    EXPECT_EQ(engine.scan_free_lists(), 0u) << gap;
    // Written after the cut: a free-list link wrongly left inside the block would be overwritten
    // here and upset the allocations and scans that follow.
    std::memset(block, 0xAB, 200);
    // What is left around the block can be allocated and everything freed again.
    std::vector<void*> more;
    while (void* p = engine.allocate(16, 16)) more.push_back(p);
    for (void* p : more) {
      auto a = reinterpret_cast<uint64_t>(p);
      // A block outside the kept page would mean that memory cut off by truncate was still on the
      // free lists.
      ASSERT_TRUE(a >= kept.start && a + 16 <= kept.end) << gap;
      ASSERT_TRUE(engine.free(p));
    }
    ASSERT_TRUE(engine.free(block));
    EXPECT_TRUE(engine.allocated_span(kept).empty);
    EXPECT_EQ(engine.scan_free_lists(), 0u);
    // With no block left, an empty target gives up the whole span and takes its last chunk off the
    // lists.
    EXPECT_TRUE(engine.truncate(kept, Span{}).empty());
    EXPECT_EQ(engine.listed_free_bytes(), 0u);
    std::free(m);
  }
}

TEST_F(EngineTest, TruncateRefusesToDropAllocatedBlocks) {
  void* p = engine_.allocate(16, 100);
  // The request to drop everything is answered with the unchanged span, and p can still be freed.
  Span kept = engine_.truncate(span(), Span{});
  EXPECT_EQ(kept.start, span().start);
  ASSERT_TRUE(engine_.free(p));
}

TEST_F(EngineTest, ScanFindsADamagedFreeChunk) {
  void* a = engine_.allocate(16, 200);
  // Stays in use behind a, so that the freed chunk keeps its own bounds and does not merge with
  // the free rest of the span.
  void* b = engine_.allocate(16, 200);
  ASSERT_TRUE(engine_.free(a));
  EXPECT_EQ(engine_.scan_free_lists(), 0u);
  reinterpret_cast<uint64_t*>(a)[1] = 0xDEAD;  // the freed chunk's back link
  EXPECT_GE(engine_.scan_free_lists(), 1u);
  (void)b;
}

TEST_F(EngineTest, BlocksComeFromEverySpanOfTheHeap) {
  // Far smaller than the first span; allocating until nullptr must use up both, whichever the
  // engine turns to first.
  Span second = claim(4);
  std::vector<void*> blocks;
  while (void* p = engine_.allocate(16, 1000)) blocks.push_back(p);
  EXPECT_FALSE(engine_.allocated_span(span()).empty);
  EXPECT_FALSE(engine_.allocated_span(second).empty);
  for (void* p : blocks) ASSERT_TRUE(engine_.free(p));
  EXPECT_EQ(engine_.scan_free_lists(), 0u);
}

}  // namespace
}  // namespace kernel::heap::tests::engine_test
