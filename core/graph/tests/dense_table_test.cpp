// The id-indexed tables of the store against ordered models: random inserts,
// replacements and erasures of ids that are dense, a little sparse, or far
// past the others (the side list), with the dense part growing over ids
// already held aside and shrinking back; every lookup, the size and the
// scan (dense ids in increasing order, then the others) must agree with the
// model at every step.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/graph/dense_table.h"
#include "core/graph/member_set.h"

namespace core::graph::tests::dense_table_test {
namespace {

struct Rec {
  uint64_t v = 0;
};

// An id: mostly dense, sometimes a gap, sometimes far away.
uint64_t random_id(std::mt19937_64& rng, uint64_t dense_end) {
  switch (rng() % 10) {
    case 0:
      return (uint64_t{1} << 31) + rng() % 1000;  // far past the others
    case 1:
      return dense_end + rng() % 20000;  // a gap
    default:
      return rng() % (dense_end + 1);
  }
}

template <typename Scan>
void expect_scan_in_dense_order(const Scan& ids, uint64_t dense_bound) {
  // Ids below the dense bound come first, increasing.
  size_t i = 0;
  for (; i < ids.size() && ids[i] < dense_bound; ++i) {
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]);
    }
  }
  for (; i < ids.size(); ++i) ASSERT_GE(ids[i], dense_bound) << "a dense id after the side list";
}

TEST(DenseTable, AgreesWithAMapThroughGrowthAndShrinking) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    DenseTable<NodeId, Rec> table;
    std::map<uint64_t, uint64_t> model;
    if (seed % 2 == 0) table.reserve(3000);
    uint64_t dense_end = 0;
    for (int step = 0; step < 6000; ++step) {
      const uint64_t id = random_id(rng, dense_end);
      const auto it = table.find(NodeId{id});
      if (rng() % 4 == 0) {
        EXPECT_EQ(table.erase(NodeId{id}), model.erase(id));
      } else if (it != table.end() && rng() % 5 == 0) {
        // Through the iterators' pairs, which are made on dereference.
        ASSERT_EQ((*it).first.value, id);
        if (step % 2 == 0) {
          it->second.v = ~id;
          model[id] = ~id;
        } else {
          table.erase(it);
          model.erase(id);
        }
      } else if (rng() % 3 == 0) {
        const bool fresh = !model.contains(id);
        EXPECT_EQ(table.emplace(NodeId{id}, Rec{id * 3}), fresh);
        model.emplace(id, id * 3);
      } else {
        table.insert_or_assign(NodeId{id}, Rec{id + static_cast<uint64_t>(step)});
        model[id] = id + static_cast<uint64_t>(step);
        dense_end = std::max(dense_end, id < (uint64_t{1} << 30) ? id + 1 : 0);
      }
      if (step % 1500 == 1499) table.shrink_to_fit();
      if (step % 500 != 0 && step != 5999) continue;
      ASSERT_EQ(table.size(), model.size());
      std::vector<uint64_t> scanned;
      for (const auto& [key, rec] : table) {
        ASSERT_EQ(model.at(key.value), rec.v);
        scanned.push_back(key.value);
      }
      ASSERT_EQ(scanned.size(), model.size());
      expect_scan_in_dense_order(scanned, table.dense_bound());
      for (const auto& [key, v] : model) {
        ASSERT_TRUE(table.contains(NodeId{key}));
        ASSERT_EQ(table.find(NodeId{key})->second.v, v);
        ASSERT_EQ(table.at(NodeId{key}).v, v);
      }
      for (int probe = 0; probe < 200; ++probe) {
        const uint64_t other = random_id(rng, dense_end);
        ASSERT_EQ(table.contains(NodeId{other}), model.contains(other));
        ASSERT_EQ(table.get(NodeId{other}) != nullptr, model.contains(other));
        ASSERT_EQ(table.find(NodeId{other}) == table.end(), !model.contains(other));
      }
    }
    // Half-full and denser tables keep their ids in the vector.
    using Table = DenseTable<NodeId, Rec>;
    EXPECT_LE(table.dense_bound(), 2 * model.size() + Table::kSlack);
  }
}

TEST(DenseTable, OneFarIdCostsNoSlots) {
  DenseTable<NodeId, Rec> table;
  table.insert_or_assign(NodeId{4'000'000'000}, Rec{1});
  table.insert_or_assign(NodeId{3}, Rec{2});
  EXPECT_LT(table.dense_bound(), uint64_t{1} << 16);
  EXPECT_EQ(table.at(NodeId{4'000'000'000}).v, 1u);
  EXPECT_LT(table.allocated_bytes(), uint64_t{1} << 20);
}

TEST(MemberSet, AgreesWithASetThroughGrowth) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    MemberSet<EdgeId> set;
    std::set<uint64_t> model;
    size_t peak = 0;
    if (seed % 2 == 0) set.reserve(2000);
    uint64_t dense_end = 0;
    for (int step = 0; step < 6000; ++step) {
      const uint64_t id = random_id(rng, dense_end);
      if (rng() % 4 == 0) {
        EXPECT_EQ(set.erase(EdgeId{id}), model.erase(id));
      } else {
        EXPECT_EQ(set.insert(EdgeId{id}), model.insert(id).second);
        peak = std::max(peak, model.size());
        dense_end = std::max(dense_end, id < (uint64_t{1} << 30) ? id + 1 : 0);
      }
      if (step % 500 != 0 && step != 5999) continue;
      ASSERT_EQ(set.size(), model.size());
      std::vector<uint64_t> scanned;
      for (const EdgeId id : set) scanned.push_back(id.value);
      ASSERT_EQ(std::set<uint64_t>(scanned.begin(), scanned.end()), model);
      ASSERT_EQ(scanned.size(), model.size());
      expect_scan_in_dense_order(scanned, set.bits_size());
      for (int probe = 0; probe < 200; ++probe) {
        const uint64_t other = random_id(rng, dense_end);
        ASSERT_EQ(set.contains(EdgeId{other}), model.contains(other));
      }
    }
    // Unreserved: at most about 64 bits per member it held, plus the slack.
    if (seed % 2 == 1) {
      EXPECT_LE(set.bits_size(), 64 * (peak + 1) + MemberSet<EdgeId>::kSlackBits + 64);
    }
  }
}

}  // namespace
}  // namespace core::graph::tests::dense_table_test
