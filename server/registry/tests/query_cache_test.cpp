/*
 * Pins down the order in which the query cache gives up plans and how a stamp decides between a
 * hit and a miss. Each test builds its own cache, inserts plans that carry one recognisable field
 * name, and reads the result through lookup(), size() and order(). The back of order() is the
 * newest insertion or touch.
 */
#include "server/registry/query_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace server::registry::tests::query_cache_test {
namespace {

using ::testing::ElementsAre;

CachedPlan plan_named(std::string column) {
  return CachedPlan{{std::move(column)},
                    cypher::planner::LogicalPlan(cypher::planner::LogicalPlan::EmptyRow{})};
}

std::string key(size_t i) { return "RETURN " + std::to_string(i); }

// Fills the cache to capacity with keys 0 .. capacity-1 at stamp 1.
void fill(QueryCache& cache) {
  for (size_t i = 0; i < QUERY_CACHE_CAPACITY; ++i) cache.insert(key(i), plan_named(key(i)), 1);
}

TEST(QueryCache, EvictsInInsertionOrderWhateverWasHit) {
  QueryCache cache;
  fill(cache);
  // If this hit refreshed the key, the insert below would evict key(1) instead and both lookups
  // after it would fail.
  ASSERT_NE(cache.lookup(key(0), 1), nullptr) << "a hit moves nothing";
  cache.insert("new", plan_named("new"), 1);
  EXPECT_EQ(cache.size(), QUERY_CACHE_CAPACITY);
  EXPECT_EQ(cache.lookup(key(0), 1), nullptr) << "the first inserted goes first";
  EXPECT_NE(cache.lookup(key(1), 1), nullptr);
  EXPECT_EQ(cache.order().back(), "new");
}

TEST(QueryCache, AStaleEntryMissesAndIsReplacedInPlace) {
  QueryCache cache;
  fill(cache);
  EXPECT_EQ(cache.lookup(key(0), 2), nullptr) << "another stamp misses";
  EXPECT_NE(cache.lookup(key(0), 1), nullptr) << "and the stale entry stays";
  // The key sits at the front here; the insert swaps its plan and moves it to the back, which
  // leaves key(1) in front.
  cache.insert(key(0), plan_named("replanned"), 2);
  EXPECT_EQ(cache.size(), QUERY_CACHE_CAPACITY) << "re-inserting a present key evicts nothing";
  ASSERT_NE(cache.lookup(key(0), 2), nullptr);
  EXPECT_THAT(cache.lookup(key(0), 2)->field_names, ElementsAre("replanned"));
  EXPECT_EQ(cache.order().back(), key(0));
  EXPECT_EQ(cache.order().front(), key(1));
}

TEST(QueryCache, TouchMovesToTheBackAndClearEmpties) {
  QueryCache cache;
  cache.insert("a", plan_named("a"), 0);
  cache.insert("b", plan_named("b"), 0);
  cache.insert("c", plan_named("c"), 0);
  cache.touch("a");
  // Touching an unknown key must not add it: the order still has three keys.
  cache.touch("absent");
  EXPECT_THAT(cache.order(), ElementsAre("b", "c", "a"));
  EXPECT_EQ(cache.lookup("A", 0), nullptr) << "keys compare byte for byte";
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.order().empty());
  EXPECT_EQ(cache.lookup("a", 0), nullptr);
}

}  // namespace
}  // namespace server::registry::tests::query_cache_test
