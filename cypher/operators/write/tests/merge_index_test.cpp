// MERGE narrows its scan through an index or a unique constraint when one
// covers the pattern's first label and a property whose value the index
// finds exactly; the answer must be the scan's: the same nodes matched, the
// same created, over values where the index's equality and the query
// language's differ (integers and floats past 2^53, zeros, NaN, temporal
// texts).

#include <cmath>

#include <gtest/gtest.h>

#include "core/tx/tests/tx_test_support.h"
#include "cypher/executor/run_query.h"

namespace cypher::operators::write::tests::merge_index_test {
namespace {

std::vector<CypherValue> probe_values() {
  const int64_t big = int64_t{1} << 53;
  return {CypherValue(0),
          CypherValue(0.0),
          CypherValue(-0.0),
          CypherValue(1),
          CypherValue(1.0),
          CypherValue(-7),
          CypherValue(0.5),
          CypherValue(big),
          CypherValue(big + 1),
          CypherValue(static_cast<double>(big)),
          CypherValue(static_cast<double>(big) * 4),
          CypherValue(big * 4 + 1),
          CypherValue(std::nan("")),
          CypherValue(1e300),
          CypherValue(true),
          CypherValue("a"),
          CypherValue("__cypher_date:2024-01-01"),
          CypherValue(CypherDate{*CalendarDate::from_ymd(2024, 1, 1)}),
          CypherValue(CypherList{CypherValue(1), CypherValue(2)})};
}

std::string merged_state(bool indexed) {
  core::graph::GraphStore graph;
  std::string log;
  for (const CypherValue& v : probe_values()) {
    ValueMap params;
    params.emplace("v", v);
    auto created = executor::run_query(graph, "CREATE (:P {v: $v, hits: 0})", params);
    EXPECT_TRUE(created.has_value());
  }
  if (indexed) {
    EXPECT_TRUE(graph.create_index("p_v", "P", "v").has_value());
  }
  for (const CypherValue& v : probe_values()) {
    ValueMap params;
    params.emplace("v", v);
    auto merged = executor::run_query(graph, "MERGE (n:P {v: $v}) ON MATCH SET n.hits = n.hits + 1", params);
    EXPECT_TRUE(merged.has_value()) << v.fmt_debug();
    if (merged) log += fmt::format("{}: created {}\n", v.fmt_debug(), merged->stats.nodes_created);
  }
  return log + core::tx::testing_support::dump(graph);
}

TEST(MergeIndex, AnIndexNarrowsTheScanWithoutChangingTheAnswer) {
  const std::string scanned = merged_state(false);
  EXPECT_EQ(merged_state(true), scanned);
  // The values that are equal under the query language matched each other.
  EXPECT_NE(scanned.find("Integer(1): created 0"), std::string::npos) << scanned;
}

}  // namespace
}  // namespace cypher::operators::write::tests::merge_index_test
