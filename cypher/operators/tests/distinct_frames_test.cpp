#include "cypher/operators/distinct_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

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

// Long values that rows share by their cells (one boxed list in many rows)
// are the same row as their values are by the general keying (group_key_of
// of each cell's value): equal lists in other boxes are duplicates, a list
// with 1.0 or a null in place of an item is not, over more shared boxes
// than are kept at hand and runs of one box.
TEST(DistinctFrames, SharedCellsAreTheSameRowsAsTheirValues) {
  // What the keys below keep: an integral float is its integer, while
  // inside a list the written form decides.
  EXPECT_EQ(group_key_of(CypherValue(1)), group_key_of(CypherValue(1.0)));
  EXPECT_NE(group_key_of(L({1})), group_key_of(L({1.0})));
  const auto ints = [](int64_t count, CypherValue at_one) {
    CypherList list;
    for (int64_t i = 0; i < count; ++i) list.push_back(i == 1 ? at_one : CypherValue(i));
    return CypherValue(std::move(list));
  };
  std::vector<CypherValue> values = {ints(40, CypherValue(1)),
                                     ints(40, CypherValue(1.0)),
                                     ints(40, CypherValue()),
                                     ints(41, CypherValue(1)),
                                     M({{"k", ints(40, CypherValue(1))}}),
                                     CypherValue(std::string(80, 'a')),
                                     L({1}),
                                     L({1.0}),
                                     CypherValue(1),
                                     CypherValue(1.0),
                                     CypherValue()};
  for (int64_t i = 2; i < 14; ++i) values.push_back(ints(30, CypherValue(i * 1000)));
  std::vector<FrameValue> cells;
  for (const CypherValue& v : values)
    for (int copy = 0; copy < 2; ++copy) cells.push_back(FrameValue::from_value(v));

  std::mt19937 rng(90);
  std::vector<Frame> rows;
  std::vector<std::vector<GroupKey>> expected;
  for (size_t i = 0; i < 2000; ++i) {
    Frame row = frame::take_row_sized(2);
    row[0] = i % 400 < 150 ? cells[(i / 400) % cells.size()] : cells[rng() % cells.size()];
    row[1] = cells[rng() % 6];
    const std::vector<GroupKey> key = {group_key_of(row[0].to_value()), group_key_of(row[1].to_value())};
    if (std::find(expected.begin(), expected.end(), key) == expected.end()) expected.push_back(key);
    rows.push_back(std::move(row));
  }
  const std::vector<Frame> out = distinct_frames(std::move(rows)).value();
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const std::vector<GroupKey> key = {group_key_of(out[i][0].to_value()),
                                       group_key_of(out[i][1].to_value())};
    EXPECT_EQ(key, expected[i]) << i;
  }
}

}  // namespace
}  // namespace cypher::operators::tests::distinct_frames_test
