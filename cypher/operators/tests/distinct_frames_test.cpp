#include "cypher/operators/distinct_frames.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cypher/operators/group_key.h"
#include "cypher/tests/value_builders.h"

namespace cypher::operators::tests::distinct_frames_test {
namespace {

using frame::Frame;
using frame::FrameValue;
using namespace value_builders;

Frame row_of(std::vector<CypherValue> values) {
  Frame row = frame::take_row_sized(values.size());
  for (size_t i = 0; i < values.size(); ++i) row[i] = FrameValue::from_value(std::move(values[i]));
  return row;
}

// Whether two one-slot rows are the same row to DISTINCT.
bool same(CypherValue a, CypherValue b) {
  std::vector<Frame> rows;
  rows.push_back(row_of({std::move(a)}));
  rows.push_back(row_of({std::move(b)}));
  return distinct_frames(std::move(rows)).value().size() == 1;
}

TEST(DistinctFrames, ValuesAreTheSameRowExactlyWhenDistinctTreatsThemAsEqual) {
  const core::EdgeTypeId t{0};
  const CypherEdgeRef rel{core::EdgeId{5}, t, core::NodeId{1}, core::NodeId{2}};
  struct Case {
    const char* what;
    CypherValue a, b;
    bool same;
  };
  const Case cases[] = {
      {"integer and integral float", CypherValue(1), CypherValue(1.0), true},
      {"zero and negative zero", CypherValue(0), CypherValue(-0.0), true},
      {"fraction", CypherValue(1), CypherValue(1.5), false},
      {"nan and nan", CypherValue(std::nan("")), CypherValue(std::nan("")), true},
      {"2^63 is no integer", CypherValue(INT64_MAX), CypherValue(9223372036854775808.0), false},
      {"-2^63 is the smallest integer", CypherValue(INT64_MIN), CypherValue(-9223372036854775808.0), true},
      {"lists by their written form", L({1}), L({1.0}), false},
      {"equal lists", L({1, nullptr}), L({1, nullptr}), true},
      {"node and integer", CypherValue(core::NodeId{5}), CypherValue(5), false},
      {"relationship and integer", CypherValue(rel), CypherValue(5), false},
      {"node and relationship", CypherValue(core::NodeId{5}), CypherValue(rel), false},
      {"string and integer text", CypherValue("1"), CypherValue(1), false},
      {"true and 1", CypherValue(true), CypherValue(1), false},
      {"a node reference and its full value", CypherValue(core::NodeId{5}),
       CypherValue(CypherNode{core::NodeId{5}, {}, {}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(same(c.a, c.b), c.same) << c.what;
}

// One-hop paths are keyed by their whole tuple, never by a mix of their ids.
TEST(DistinctFrames, OneHopPathsDifferWhenAnyPartDiffers) {
  auto path_row = [](uint64_t a, uint64_t b, uint64_t e) {
    Frame row = frame::take_row_sized(1);
    row[0] = FrameValue::one_hop_path(
        frame::OneHopPath{core::NodeId{a}, core::NodeId{b}, core::EdgeId{e}, core::EdgeTypeId{0}, true});
    return row;
  };
  std::vector<Frame> rows;
  rows.push_back(path_row(1, 2, 3));
  rows.push_back(path_row(2, 1, 3));  // same ids, other order
  rows.push_back(path_row(1, 2, 3));
  rows.push_back(path_row(3, 0, 0));         // 1 ^ 2 ^ 3 == 3 ^ 0 ^ 0
  rows.push_back(row_of({CypherValue(0)}));  // the xor of the ids
  EXPECT_EQ(distinct_frames(std::move(rows)).value().size(), 4u);
}

// First occurrences in input order; a null cell counts as absent, so it
// tells rows apart only from rows with a value there.
TEST(DistinctFrames, KeepsFirstOccurrencesInOrder) {
  std::vector<Frame> rows;
  rows.push_back(row_of({CypherValue(), CypherValue(1)}));
  rows.push_back(row_of({CypherValue(2), CypherValue(1)}));
  rows.push_back(row_of({CypherValue(), CypherValue(1)}));
  rows.push_back(row_of({CypherValue(1), CypherValue()}));
  rows.push_back(row_of({CypherValue(2.0), CypherValue(1)}));
  const std::vector<Frame> out = distinct_frames(std::move(rows)).value();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0][0].is_null());
  EXPECT_EQ(out[1][0].as_int(), 2);
  EXPECT_EQ(out[2][0].as_int(), 1);
  EXPECT_TRUE(distinct_frames({}).value().empty());
}

}  // namespace
}  // namespace cypher::operators::tests::distinct_frames_test
