/*
 * Exercises the ordered key-to-ids index and the sets that register indexes under names. The entry
 * tests add numbers, text and a bool, then read them back by exact key and by range; the range
 * helper turns a visit into a flat id list so that order is checked as well as content. The set
 * tests insert by name and id pair, look up from either side, and erase by name.
 */
#include "core/graph/property_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace core::graph::tests::property_index_test {
namespace {

using testing::ElementsAre;

std::vector<uint64_t> range(const IndexEntries& entries, const RangeBound& lo, const RangeBound& hi) {
  std::vector<uint64_t> out;
  entries.for_range(
      lo, hi, [&](const IndexKey&, const IdList& ids) { out.insert(out.end(), ids.begin(), ids.end()); });
  return out;
}

TEST(IndexEntries, EqualNumbersShareTheFirstKey) {
  IndexEntries e;
  // Integer 2 and float 2.0 compare equal as keys, so the second add joins the entry the first one
  // made and the stored key stays an int64.
  e.add(int64_t{2}, 1);
  e.add(2.0, 2);
  e.add(int64_t{2}, 1);  // no check for an id already there
  ASSERT_EQ(e.map().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<int64_t>(e.map().begin()->first.storage()));
  EXPECT_THAT(*e.find(2.0), ElementsAre(1, 2, 1));
  EXPECT_EQ(e.id_count(), 3u);

  // Id 1 was added twice, so removing just one occurrence would leave 2, 1 here. Once the last id
  // goes, the key goes with it.
  e.remove(2.0, 1);  // every occurrence
  EXPECT_THAT(*e.find(int64_t{2}), ElementsAre(2));
  e.remove(int64_t{2}, 2);
  EXPECT_EQ(e.find(int64_t{2}), nullptr);
  EXPECT_TRUE(e.map().empty());
  EXPECT_EQ(e.id_count(), 0u);
  e.remove(int64_t{5}, 9);  // absent key: nothing
}

TEST(IndexEntries, RangeBounds) {
  IndexEntries e;
  e.add(int64_t{10}, 1);
  e.add(10.5, 2);
  e.add(int64_t{11}, 3);
  e.add("text", 4);
  e.add(true, 5);
  using B = RangeBound;
  // Keys order as bool, then numbers by value, then text, so the whole index reads 5, 1, 2, 3, 4.
  // A bound need not be a stored key or share its kind: 12 up to "t" finds nothing because 11 lies
  // below and "text" above.
  const struct {
    const char* what;
    B lo, hi;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"excluded 10 to the end", B::excluded(int64_t{10}), B::unbounded(), {2, 3, 4}},
      {"everything", B::unbounded(), B::unbounded(), {5, 1, 2, 3, 4}},
      {"included 10 to 11", B::included(10.0), B::included(int64_t{11}), {1, 2, 3}},
      {"included 10 to excluded 11", B::included(int64_t{10}), B::excluded(int64_t{11}), {1, 2}},
      {"up to excluded 10.5", B::unbounded(), B::excluded(10.5), {5, 1}},
      {"between keys", B::included(int64_t{12}), B::included("t"), {}},
      {"one key both included", B::included(int64_t{11}), B::included(int64_t{11}), {3}},
      {"one key both excluded", B::excluded(int64_t{11}), B::excluded(int64_t{11}), {}},
      {"one key half excluded", B::included(int64_t{11}), B::excluded(int64_t{11}), {}},
      {"inverted", B::included(int64_t{11}), B::included(int64_t{10}), {}},
      {"inverted across kinds", B::included("text"), B::excluded(int64_t{0}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(range(e, c.lo, c.hi), c.ids) << c.what;
}

TEST(IndexSets, NamesAndPairsStayTogether) {
  NodeIndexSet nodes;
  nodes.insert("by_age", 1, 2);
  EXPECT_EQ(nodes.find_name("by_age"), (IdPair{1, 2}));
  EXPECT_NE(nodes.find(1, 2), nullptr);
  // An unknown name is reported as false and leaves by_age for the next erase to find.
  EXPECT_FALSE(nodes.erase("other"));
  EXPECT_TRUE(nodes.erase("by_age"));
  EXPECT_EQ(nodes.find(1, 2), nullptr);
  EXPECT_TRUE(nodes.empty());

  EdgeIndexSet edges;
  // Both indexes are on type 3, so erasing one by name must not disturb the other.
  edges.insert("since", 3, 4);
  edges.insert_type_only("knows", 3);
  EXPECT_TRUE(edges.has_type_only(3));
  EXPECT_TRUE(edges.erase("knows"));
  EXPECT_FALSE(edges.has_type_only(3));
  EXPECT_NE(edges.find(3, 4), nullptr);
  EXPECT_TRUE(edges.erase("since"));
  EXPECT_FALSE(edges.has_property_indexes());
}

}  // namespace
}  // namespace core::graph::tests::property_index_test
