#include "cypher/frame/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/memory_accounting.h"
#include "core/platform/memory.h"
#include "core/platform/sanitizers.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/query_room.h"

namespace cypher::frame::tests::memory_budget_test {
namespace {

std::shared_ptr<const QueryContext> context_with_budget(uint64_t bytes) {
  return std::make_shared<const QueryContext>(ValueMap{}, std::nullopt, bytes);
}

TEST(MemoryBudget, ChargesUpToTheLimitAndRefusesPastIt) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.charge(60));
  EXPECT_TRUE(budget.charge(40));  // exactly at the limit
  const auto over = budget.charge(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(budget.used(), 100u);  // a refused charge adds nothing
  budget.release(70);
  EXPECT_TRUE(budget.charge(70));
  EXPECT_FALSE(budget.charge(UINT64_MAX));  // no wrap-around
  budget.release(1000);                     // never below zero
  EXPECT_EQ(budget.used(), 0u);
}

// A charge that what all queries hold together refuses takes nothing from
// that account, and so gives nothing back to it.
TEST(MemoryBudget, ARefusalOfTheSharedAccountLeavesItAsItWas) {
  struct Limit {
    Limit() { core::set_memory_limit(uint64_t{100} << 20); }
    ~Limit() { core::set_memory_limit(0); }
  } limit;
  MemoryBudget held(UINT64_MAX);
  ASSERT_TRUE(held.charge(uint64_t{10} << 20));
  const uint64_t before = queries_memory_used();
  MemoryBudget budget(UINT64_MAX);
  const auto refused = budget.charge(queries_memory());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(queries_memory_used(), before);
  held.release(uint64_t{10} << 20);
  EXPECT_EQ(queries_memory_used(), before - (uint64_t{10} << 20));
}

TEST(MemoryBudget, ChargesGoBackWithTheirOwner) {
  const auto context = context_with_budget(1000);
  {
    BudgetCharge table(context);
    ASSERT_TRUE(table.grow(300));
    ASSERT_TRUE(table.hold(500));  // only the growth is charged
    EXPECT_EQ(context->memory_budget().used(), 500u);
    BudgetCharge moved = std::move(table);
    EXPECT_EQ(table.charged(), 0u);
    EXPECT_FALSE(moved.grow(600));  // 1100 > 1000: refused, the holder keeps what it had
    EXPECT_EQ(moved.charged(), 500u);
    ASSERT_TRUE(moved.hold(200));  // shrinking gives back
    EXPECT_EQ(context->memory_budget().used(), 200u);
  }
  EXPECT_EQ(context->memory_budget().used(), 0u);
}

TEST(MemoryBudget, ThreadsOfOneQueryShareItsBudget) {
  const auto context = context_with_budget(8 * 1000);
  std::vector<BudgetCharge> charges(8);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (auto& charge : charges) {
    threads.emplace_back([&] {
      QueryContextScope scope(context);
      charge = BudgetCharge();  // charges the query bound to this thread
      for (int i = 0; i < 2000; ++i)
        if (!charge.grow(1)) refused.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 8 * 2000 - 8 * 1000);
  EXPECT_EQ(context->memory_budget().used(), 8u * 1000);
  charges.clear();
  EXPECT_EQ(context->memory_budget().used(), 0u);  // every holder gave its share back
}

TEST(MemoryBudget, NoQueryBoundMeansNoLimit) {
  BudgetCharge unbound;
  EXPECT_TRUE(unbound.grow(UINT64_MAX));
  EXPECT_EQ(unbound.charged(), 0u);
}

TEST(MemoryBudget, NewQueriesTakeTheConfiguredBudget) {
  set_query_memory_budget(12345);
  EXPECT_EQ(QueryContext().memory_budget().limit(), 12345u);
  set_query_memory_budget(0);
  EXPECT_GT(QueryContext().memory_budget().limit(), 12345u);  // derived from the machine again
}

// 64 MiB of small blocks below one more: freed, they stay inside the heap,
// where only a release returns them to the system.
struct HeapFill {
  static constexpr size_t kBytes = size_t{64} << 20;
  static constexpr size_t kBlock = 4000;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::unique_ptr<char[]> above;

  HeapFill() {
    blocks.reserve(kBytes / kBlock);
    while (blocks.size() < blocks.capacity()) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      // A block is under a page long: every page is touched.
      *static_cast<volatile char*>(blocks.back().get()) = 1;
    }
    above = std::make_unique<char[]>(kBlock);
  }
};

// Pages mapped and touched: resident memory however an allocator reuses
// what was freed earlier in the process.
class TouchedPages {
 public:
  explicit TouchedPages(size_t bytes) : bytes_(bytes), pages_(core::platform::mem::map_pages(bytes)) {
    if (pages_ != nullptr) std::memset(pages_, 1, bytes_);
  }
  ~TouchedPages() {
    if (pages_ != nullptr) core::platform::mem::unmap_pages(pages_, bytes_);
  }
  TouchedPages(const TouchedPages&) = delete;
  TouchedPages& operator=(const TouchedPages&) = delete;

 private:
  size_t bytes_;
  void* pages_;
};

// Waits for a release asked for earlier, so that the next one counted is
// the test's own.
uint64_t settled_releases() {
  const uint64_t releases = freed_memory_releases();
  release_freed_memory();
  EXPECT_TRUE(wait_for_freed_memory_release(releases, std::chrono::seconds(10)));
  return freed_memory_releases();
}

// Memory freed just after a release was asked for goes back to the system
// too: a query's context goes before the rows its transport collected, and
// a release run at once left a server at 266 MB after a failed query.
// Only a free that ended within kReleaseDelay of the request shows it: a
// thread held up longer by a loaded machine tries again.
TEST(MemoryBudget, MemoryFreedJustAfterAReleaseIsAskedForGoesBack) {
  if (core::platform::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    const uint64_t releases = settled_releases();
    HeapFill fill;
    const uint64_t held = core::platform::mem::memory_in_use();
    const auto asked = std::chrono::steady_clock::now();
    release_freed_memory();
    fill.blocks.clear();
    const bool in_time = std::chrono::steady_clock::now() - asked < kReleaseDelay;
    ASSERT_TRUE(wait_for_freed_memory_release(releases, std::chrono::seconds(10)));
    if (!in_time) continue;
    EXPECT_LT(core::platform::mem::memory_in_use() + HeapFill::kBytes / 2, held);
    shown = true;
  }
  EXPECT_TRUE(shown) << "no free ended within the release's delay";
}

// What a query holds is not all charged (nor charged at its cost): one that
// ran long and left the resident memory grown since the last release gives
// the freed memory back when it ends, though it charged nothing; one that
// ran as long and left it as it was asks for no release.
TEST(MemoryBudget, AQueryThatRanLongGivesBackWhatItLeftResident) {
  uint64_t releases = settled_releases();
  {
    MemoryBudget budget(1 << 20);
    std::this_thread::sleep_for(kCheckResidentAfter);
  }
  EXPECT_FALSE(wait_for_freed_memory_release(releases, std::chrono::milliseconds(500)));
  releases = freed_memory_releases();
  // Its top block outlives the budget, so the freed ones stay in the heap.
  HeapFill fill;
  // A sanitizer's allocator may serve the fill from what earlier tests
  // freed, leaving resident memory as it was.
  std::optional<TouchedPages> grown;
  if (core::platform::kSanitized) grown.emplace(HeapFill::kBytes);
  const uint64_t held = core::platform::mem::memory_in_use();
  {
    MemoryBudget budget(1 << 20);
    fill.blocks.clear();
    std::this_thread::sleep_for(kCheckResidentAfter);
  }
  ASSERT_TRUE(wait_for_freed_memory_release(releases, std::chrono::seconds(10)));
  if (!core::platform::kSanitized) {
    EXPECT_LT(core::platform::mem::memory_in_use() + HeapFill::kBytes / 2, held);
  }
}

}  // namespace
}  // namespace cypher::frame::tests::memory_budget_test
