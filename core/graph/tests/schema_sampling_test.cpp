/*
 * Checks the property keys and value types that the store reports for its labels and relationship
 * types by sampling their members. The fixture drains a sampling into a map, and the tests compare
 * that map with what they stored. Where the answer depends on which members are visited first, the
 * expectation is built from the iteration order of the store's own label set.
 */
#include <fmt/format.h>

#include <map>

#include "core/graph/tests/store_test_support.h"

namespace core::graph::tests::schema_sampling_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testing_support::props;

using Pairs = std::vector<std::pair<std::string, std::string_view>>;

class SchemaSamplingTest : public testing_support::StoreFixture {
 protected:
  // Drains the sampling, failing if a name comes up twice, since the map would otherwise hide the
  // repeat.
  static std::map<std::string, Pairs> all(SchemaSampling sampling) {
    std::map<std::string, Pairs> out;
    while (std::optional<SchemaItem> item = sampling.next()) {
      EXPECT_FALSE(out.contains(item->name)) << item->name;
      out[item->name] = item->properties;
    }
    // An exhausted sampling must keep answering nullopt when asked again.
    EXPECT_EQ(sampling.next(), std::nullopt);
    return out;
  }
  // The members of a label in the order its set yields them.
  std::vector<NodeId> members(std::string_view label) const {
    const auto& set = store.label_sets().at(id_of(label));
    return {set.begin(), set.end()};
  }
};

TEST_F(SchemaSamplingTest, KeysSortedWithTheFirstTypeSeen) {
  const NodeId a = node({"P"}, props({{"age", int64_t{3}}, {"b", true}}));
  const NodeId b = node({"P"}, props({{"age", "three"}, {"a", 1.5}, {"ab", nullptr}}));
  // A label whose members have no properties is still listed, with an empty key list.
  node({"Empty"});
  const std::map<std::string, Pairs> items = all(store.label_properties());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_THAT(items.at("Empty"), IsEmpty());
  const NodeId first = members("P").front();
  // The two P nodes disagree on the type of age, and the first member visited decides. That
  // depends on the set's order, so the expected type is chosen from it.
  const std::string_view age = first == a ? "Integer" : "String";
  EXPECT_THAT(items.at("P"),
              ElementsAre(Pair("a", "Float"), Pair("ab", "Null"), Pair("age", age), Pair("b", "Boolean")));
  EXPECT_TRUE(first == a || first == b);
}

TEST_F(SchemaSamplingTest, AtMost200MembersAreSampled) {
  // Each node has a key of its own, so the keys reported show exactly which members were sampled.
  // The expected names take a node's id as its loop index, which needs ids to start at 0 in the
  // fresh store.
  for (int i = 0; i < 1000; ++i) node({"P"}, props({{fmt::format("k{:04}", i), int64_t{i}}}));
  Pairs expected;
  const std::vector<NodeId> order = members("P");
  for (size_t i = 0; i < SchemaSampling::kSampleSize; ++i)
    expected.emplace_back(fmt::format("k{:04}", order[i].value), "Integer");
  // Sampling reports keys sorted, while order follows the set.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all(store.label_properties()).at("P"), expected);
}

TEST_F(SchemaSamplingTest, RelationshipTypes) {
  const NodeId a = node();
  edge(a, a, "BARE");
  edge(a, a, "BARE");
  edge(a, a, "FULL", props({{"w", 2.0}}));
  // This relationship loses its only property before the sampling, so its type must be listed with
  // no keys, as one created bare is.
  const EdgeId emptied = edge(a, a, "EMPTIED", props({{"w", int64_t{1}}}));
  ASSERT_TRUE(store.set_edge_properties(emptied, {}).has_value());
  const std::map<std::string, Pairs> items = all(store.edge_type_properties());
  EXPECT_THAT(items, ElementsAre(Pair("BARE", IsEmpty()), Pair("EMPTIED", IsEmpty()),
                                 Pair("FULL", ElementsAre(Pair("w", "Float")))));
}

}  // namespace
}  // namespace core::graph::tests::schema_sampling_test
