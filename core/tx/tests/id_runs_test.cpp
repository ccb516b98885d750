#include "core/tx/id_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace core::tx::tests::id_runs_test {
namespace {

// Against a plain set of the same ids: rising runs with gaps (as a store
// hands ids out), single ids, and ids below the last run's end mixed in;
// every id around them is asked.
TEST(IdRuns, AnswersAsASetOfTheSameIds) {
  struct Case {
    const char* name;
    int below_percent;  // chance of an id below the last run's end
    int gap_percent;    // chance of a gap before the next rising id
  };
  const Case cases[] = {
      {"one run", 0, 0},      {"rising with gaps", 0, 20}, {"single ids", 0, 100},
      {"some below", 10, 20}, {"mostly below", 80, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    IdRuns<NodeId> runs;
    std::set<uint64_t> plain;
    uint64_t next = 5;
    for (int n = 0; n < 3000; ++n) {
      uint64_t id = next;
      if (chance(c.below_percent)) {
        id = std::uniform_int_distribution<uint64_t>(0, next - 1)(rng);
        if (plain.contains(id)) continue;
      } else {
        if (chance(c.gap_percent)) id += std::uniform_int_distribution<uint64_t>(1, 9)(rng);
        next = id + 1;
      }
      runs.add(NodeId{id});
      plain.insert(id);
    }
    EXPECT_EQ(runs.size(), plain.size());
    for (uint64_t id = 0; id < next + 3; ++id) ASSERT_EQ(runs.contains(NodeId{id}), plain.contains(id)) << id;
  }
  const IdRuns<EdgeId> empty;
  EXPECT_FALSE(empty.contains(EdgeId{0}));
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace core::tx::tests::id_runs_test
