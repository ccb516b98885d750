// A store held to the limits of a database file refuses, before anything
// changes, what the file could not hold.

#include "core/storage/file_limits.h"

#include <fmt/format.h>

#include <functional>
#include <random>

#include "core/graph/tests/store_test_support.h"
#include "core/util/try.h"

namespace core::storage::tests::file_limits_test {
namespace {

using graph::CompactProps;
using graph::GraphAccess;
using graph::testing_support::props;

class FileLimitsTest : public graph::testing_support::StoreFixture {
 protected:
  FileLimitsTest() { hold_to_file_limits(store); }
  GraphAccess& g = store;
};

// Records that a database file could not hold are refused before anything
// changes; large records that compress into a page are taken.
TEST_F(FileLimitsTest, RecordsTooLargeForAPageAreRefused) {
  std::mt19937_64 rng(7);
  std::string noise(20000, ' ');
  for (char& c : noise) c = static_cast<char>('a' + rng() % 26);  // LZ4 finds nothing to shorten
  const std::string runs(100000, 'x');                            // shrinks to a few hundred bytes

  const NodeId a = node({"P"}, props({{"runs", runs}}));
  const NodeId b = node({"P"});
  const EdgeId full = edge(a, b, "T", props({{"w", int64_t{1}}}));
  const EdgeId bare = edge(a, b, "T");
  ASSERT_TRUE(store.create_index("by_k", "P", "k").has_value());
  const uint32_t k = store.intern_property_key("k").value();
  const auto put_noise = [&](CompactProps& p) -> StorageResult<void> {
    TRY(p.insert(k, noise));
    return {};
  };
  const std::vector<std::string_view> labels{"P"};

  struct Case {
    const char* what;
    std::function<StorageResult<void>()> run;
  };
  const auto as_void = [](auto r) -> StorageResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"create_node",
       [&] {
         return as_void(g.create_node(labels, props({{"k", noise}})));
       }},
      {"create_edge",
       [&] {
         return as_void(g.create_edge(a, b, "T", props({{"k", noise}})));
       }},
      {"set_node_properties",
       [&] {
         return g.set_node_properties(b, props({{"k", noise}}));
       }},
      {"set_edge_properties full",
       [&] {
         return g.set_edge_properties(full, props({{"k", noise}}));
       }},
      {"set_edge_properties bare",
       [&] {
         return g.set_edge_properties(bare, props({{"k", noise}}));
       }},
      {"node_for_update", [&] { return g.node_for_update(b, put_noise); }},
      {"edge_for_update full", [&] { return g.edge_for_update(full, put_noise); }},
      {"edge_for_update bare", [&] { return g.edge_for_update(bare, put_noise); }},
  };
  const uint64_t estimate = store.memory_estimate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StorageResult<void> r = c.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::RecordTooLarge>()) << r.error().message();
  }
  EXPECT_EQ(store.node_count(), 2u);
  EXPECT_EQ(store.next_node_id(), 2u);
  EXPECT_EQ(store.edge_count(), 2u);
  EXPECT_EQ(store.next_edge_id(), 2u);
  EXPECT_TRUE(store.bare_edges().contains(bare));
  EXPECT_EQ(store.node_property(b, "k").value(), std::nullopt);
  EXPECT_EQ(store.edge_property(full, "k").value(), std::nullopt);
  EXPECT_EQ(store.memory_estimate(), estimate);

  // Labels count too: add them to a node that nearly fills a page.
  ASSERT_TRUE(g.set_node_properties(b, props({{"k", noise.substr(0, 16000)}})).has_value());
  StorageResult<void> added;
  int n = 0;
  while (added && n < 1000) added = g.add_label(b, fmt::format("L{}", n++));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<StorageError::RecordTooLarge>());
  EXPECT_FALSE(store.node_has_label(b, id_of(fmt::format("L{}", n - 1))));
  EXPECT_EQ(store.get_node(b).value()->labels.size(), static_cast<size_t>(n));  // P and the ones that fitted
  expect_consistent();
}

// A copy has limits of its own, of the same file; a store without limits
// takes what no file could hold.
TEST_F(FileLimitsTest, CopiesKeepTheLimits) {
  const std::string noise = [] {
    std::mt19937_64 rng(9);
    std::string s(20000, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }();
  const std::vector<std::string_view> labels{"P"};
  graph::GraphStore copy = store.clone();
  ASSERT_NE(copy.save_limits(), nullptr);
  EXPECT_NE(copy.save_limits(), store.save_limits());
  EXPECT_TRUE(copy.create_node(labels, props({{"k", noise}})).error().is<StorageError::RecordTooLarge>());
  graph::GraphStore unlimited;
  EXPECT_TRUE(unlimited.create_node(labels, props({{"k", noise}})));
}

}  // namespace
}  // namespace core::storage::tests::file_limits_test
