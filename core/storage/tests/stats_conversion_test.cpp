/*
 * Turns analyzed graph statistics into their file record, through its archived bytes and back, and
 * expects nothing to change.
 */
#include "core/storage/stats_conversion.h"

#include <limits>

#include "core/graph/tests/store_test_support.h"
#include "core/storage/stats_record.h"

namespace core::storage::tests::stats_conversion_test {
namespace {

using graph::testing_support::props;

class StatsConversion : public graph::testing_support::StoreFixture {};

TEST_F(StatsConversion, RoundTripThroughTheFileRecord) {
  // The properties hold mixed kinds under one key and an infinite float, values a careless
  // conversion could alter.
  const NodeId a = node({"P", "Q"}, props({{"k", "text"}, {"f", 2.5}, {"b", false}}));
  node({"P"}, props({{"k", int64_t{-4}}, {"f", std::numeric_limits<double>::infinity()}}));
  edge(a, a, "T");
  store.analyze_statistics({});
  const graph::GraphStats& s = *store.statistics();
  const StatsRecord record = to_stats_record(s);
  // One entry per label and key: P and Q each with b, f and k; the second node adds no new pair.
  EXPECT_EQ(record.properties.size(), 6u);
  EXPECT_EQ(record.properties[0].key, "P.b");  // name order
  auto bytes = StatsRecord::archive(record);
  ASSERT_TRUE(bytes);
  auto back = StatsRecord::read_archived(*bytes);
  ASSERT_TRUE(back);
  const graph::GraphStats restored = from_stats_record(*back);
  EXPECT_EQ(restored, s);
  // Equal also kind for kind (IndexKey equality alone would take Int 1 for
  // Float 1.0).
  EXPECT_EQ(to_stats_record(restored), record);
}

}  // namespace
}  // namespace core::storage::tests::stats_conversion_test
