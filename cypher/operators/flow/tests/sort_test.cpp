#include "cypher/operators/flow/sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/operators/flow/sort_kernels.h"
#include "cypher/operators/sort_rows.h"

namespace cypher::operators::flow::tests::sort_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using eval::testing::parse_expr;
using frame::Frame;
using frame::FrameValue;

ast::SortItem item(std::string_view text, bool ascending = true) {
  return ast::SortItem{parse_expr(text), ascending};
}

// Node n (and m) of every row, as the row's identity.
std::vector<std::pair<uint64_t, uint64_t>> identities(const std::vector<Frame>& rows) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Frame& row : rows)
    out.emplace_back(row[0].is_null() ? 0 : row[0].as_node_ref().value,
                     row[1].is_null() ? 0 : row[1].as_node_ref().value);
  return out;
}

std::vector<Frame> copies(const std::vector<Frame>& rows) {
  std::vector<Frame> out;
  for (const Frame& row : rows) out.push_back(row.clone());
  return out;
}

// Hands out the given rows in order.
class FrameSource final : public operators::Operator {
 public:
  explicit FrameSource(std::vector<Frame> rows) : rows_(std::move(rows)) {}
  operators::PullResult next(core::graph::GraphAccess&, const operators::ExecContext&) override {
    if (at_ == rows_.size()) return std::nullopt;
    return std::move(rows_[at_++]);
  }

 private:
  std::vector<Frame> rows_;
  size_t at_ = 0;
};

// A graph whose nodes hold `age` of every kind the order ranks, or none.
class SortGraph : public ::testing::Test {
 protected:
  core::NodeId add(std::optional<PropertyValue> age, int64_t group) {
    std::vector<PropertyMap::Entry> entries{{"group", PropertyValue(group)}};
    if (age) entries.emplace_back("age", std::move(*age));
    return *store.create_node({}, PropertyMap(std::move(entries)));
  }

  // `count` rows; each binds n (and m) to one of the nodes, some nodes
  // repeated so that rows share key rows.
  std::vector<Frame> rows(size_t count, bool two_variables) {
    std::vector<Frame> out;
    for (size_t r = 0; r < count; ++r) {
      Frame row = frame::take_row_sized(ctx.width());
      row[0] = FrameValue::from_value(CypherValue(nodes[(r * 7) % nodes.size()]));
      if (two_variables) row[1] = FrameValue::from_value(CypherValue(nodes[(r * 3) % nodes.size()]));
      out.push_back(std::move(row));
    }
    return out;
  }

  void SetUp() override {
    ctx.declare("n", 0);
    ctx.declare("m", 0);
  }

  void expect_same_order(std::vector<Frame> input, const std::vector<ast::SortItem>& items) {
    auto general = sort_frames_evaluated(copies(input), items, store, ctx);
    auto chosen = sort_frames(std::move(input), items, store, ctx);
    ASSERT_TRUE(general.has_value());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(identities(*chosen), identities(*general));
  }

  core::graph::GraphStore store;
  operators::ExecContext ctx;
  std::vector<core::NodeId> nodes;
};

// Every batch path (integers, one variable with other kinds, several
// variables) gives the order of evaluation, across the 64-row threshold.
TEST_F(SortGraph, BatchKeysGiveTheOrderOfEvaluation) {
  for (int64_t i = 0; i < 40; ++i) nodes.push_back(add(PropertyValue((i * 37) % 11 - 5), i % 3));
  const std::vector<std::vector<ast::SortItem>> orders = {
      {item("n.age")},
      {item("n.age", false)},
      {item("n.age"), item("n.group", false)},
      {item("n.group"), item("n.age")},
  };
  for (size_t count : {64, 65, 300}) {
    for (const auto& items : orders) expect_same_order(rows(count, false), items);
    expect_same_order(rows(count, true), {item("n.group"), item("m.age", false)});
  }
  // Not only integers: missing values, strings, floats and NaN.
  nodes.push_back(add(std::nullopt, 1));
  nodes.push_back(add(PropertyValue("x"), 2));
  nodes.push_back(add(PropertyValue(2.5), 0));
  nodes.push_back(add(PropertyValue(std::nan("")), 1));
  nodes.push_back(add(PropertyValue(int64_t{INT64_MIN}), 1));
  for (size_t count : {65, 300}) {
    for (const auto& items : orders) expect_same_order(rows(count, false), items);
    expect_same_order(rows(count, true), {item("m.age"), item("n.age", false)});
  }
}

// Rows that hold no node where the batch path reads one are ordered as
// evaluation orders them.
TEST_F(SortGraph, RowsWithoutANodeFallBackToEvaluation) {
  for (int64_t i = 0; i < 10; ++i) nodes.push_back(add(PropertyValue(i), 0));
  std::vector<Frame> input = rows(100, false);
  input[50][0] = FrameValue();
  auto sorted = sort_frames(std::move(input), std::vector{item("n.age")}, store, ctx);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_TRUE(sorted->back()[0].is_null());  // null sorts last ascending
}

// Random graphs and rows of every kind the order ranks (integers, floats
// with NaN, strings, booleans, lists, stored dates, missing keys), a few
// rows without a node, random items and directions: the chosen path gives
// the evaluated order exactly, and the heap under a limit its first rows,
// ties included (each row carries its input position in slot 2), also over
// keys that mix numbers with dates and large integers with floats.
TEST_F(SortGraph, RandomMixedRowsSortAsEvaluationSortsThem) {
  ctx.declare("tag", 0);
  const std::vector<std::string> keys{"n.age", "n.group", "m.age", "m.group", "n.none"};
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    // Some graphs hold integers only, so the integer path runs too.
    const bool integers_only = seed % 3 == 0;
    auto random_value = [&]() -> std::optional<PropertyValue> {
      switch (integers_only ? pick(2) : pick(9)) {
        case 0:
        case 1:
          return PropertyValue(pick(7) - 3 + (pick(20) == 0 ? INT64_MIN / 2 : 0));
        case 2:
          return std::nullopt;
        case 3:
          return PropertyValue(pick(2) == 0 ? std::nan("") : static_cast<double>(pick(9)) / 2 - 2);
        case 4:
          return PropertyValue(std::string(1, static_cast<char>('a' + pick(3))));
        case 5:
          return PropertyValue(pick(2) == 0);
        case 6:
          return PropertyValue(core::PropertyList{PropertyValue(pick(3))});
        case 7:
          return PropertyValue(fmt::format("__cypher_date:2020-01-0{}", 1 + pick(3)));
        default:
          return PropertyValue(static_cast<int64_t>(pick(3)));
      }
    };
    nodes.clear();
    const int64_t node_count = 1 + pick(30);
    for (int64_t i = 0; i < node_count; ++i) {
      std::vector<PropertyMap::Entry> entries;
      if (auto v = random_value()) entries.emplace_back("age", std::move(*v));
      if (auto v = random_value()) entries.emplace_back("group", std::move(*v));
      nodes.push_back(*store.create_node({}, PropertyMap(std::move(entries))));
    }
    // Some runs pass more than one block of the heap, which drops rows.
    const size_t blocks = seed % 5 == 0 ? TopRows::kBlock + static_cast<size_t>(pick(2000)) : 2;
    for (size_t count : {size_t{2}, size_t{64}, size_t{65}, 60 + static_cast<size_t>(pick(200)), blocks}) {
      std::vector<Frame> input;
      const bool holes = pick(4) == 0;
      for (size_t r = 0; r < count; ++r) {
        Frame row = frame::take_row_sized(ctx.width());
        // Row 0 always holds nodes, so the batch paths are considered.
        if (r == 0 || !holes || pick(50) != 0)
          row[0] = FrameValue::from_value(CypherValue(nodes[static_cast<size_t>(pick(node_count))]));
        row[1] = FrameValue::from_value(CypherValue(nodes[static_cast<size_t>(pick(node_count))]));
        row[2] = FrameValue::from_value(CypherValue(static_cast<int64_t>(r)));
        input.push_back(std::move(row));
      }
      std::vector<ast::SortItem> items;
      const int64_t n_items = 1 + pick(3);
      for (int64_t k = 0; k < n_items; ++k)
        items.push_back(item(keys[static_cast<size_t>(pick(integers_only ? 2 : 5))], pick(2) == 0));
      auto general = sort_frames_evaluated(copies(input), items, store, ctx);
      ASSERT_TRUE(general.has_value());
      // The heap under a limit keeps the first k rows of that order.
      for (size_t k : {size_t{0}, size_t{1}, size_t{3}, count / 2, count, count + 5}) {
        FrameSource source(copies(input));
        frame::BudgetCharge charge;
        auto top = top_frames(source, items, k, store, ctx, charge);
        ASSERT_TRUE(top.has_value());
        std::vector<int64_t> want, got;
        for (size_t r = 0; r < std::min(k, general->size()); ++r) want.push_back((*general)[r][2].as_int());
        for (const Frame& row : *top) got.push_back(row[2].as_int());
        ASSERT_EQ(got, want) << "seed " << seed << ", " << count << " rows, limit " << k;
      }
      auto chosen = sort_frames(std::move(input), items, store, ctx);
      ASSERT_TRUE(chosen.has_value());
      std::vector<int64_t> want, got;
      for (const Frame& row : *general) want.push_back(row[2].as_int());
      for (const Frame& row : *chosen) got.push_back(row[2].as_int());
      ASSERT_EQ(got, want) << "seed " << seed << ", " << count << " rows";
    }
  }
}

TEST(SortKernels, IntegerKeysCompareSignedAndKeepTiesInOrder) {
  const std::vector<ast::SortItem> items{item("x"), item("y", false)};
  // Key rows: 0 → (1, 5), 1 → (INT64_MIN, 0), 2 → (1, 9).
  const std::vector<int64_t> keys{1, 5, INT64_MIN, 0, 1, 9};
  const std::vector<uint32_t> key_rows{0, 1, 2, 0, 1};
  std::vector<uint32_t> positions{0, 1, 2, 3, 4};
  sort_rows_by_int_keys(positions, IntSortKeys{key_rows, keys, items});
  EXPECT_EQ(positions, (std::vector<uint32_t>{1, 4, 2, 0, 3}));
}

TEST(SortKernels, ValueKeysNullsAndKindsFollowTheTotalOrder) {
  const std::vector<ast::SortItem> asc{item("x")};
  const std::vector<ast::SortItem> desc{item("x", false)};
  const std::vector<CypherValue> keys{CypherValue(),     CypherValue(2),   CypherValue("s"),
                                      CypherValue(true), CypherValue(1.5), CypherValue(2.0)};
  std::vector<uint32_t> up{0, 1, 2, 3, 4, 5};
  operators::sort_rows(up, asc, keys);
  EXPECT_EQ(up, (std::vector<uint32_t>{2, 3, 4, 1, 5, 0}));  // strings, booleans, numbers, null
  std::vector<uint32_t> down{0, 1, 2, 3, 4, 5};
  operators::sort_rows(down, desc, keys);
  EXPECT_EQ(down, (std::vector<uint32_t>{0, 1, 5, 4, 3, 2}));  // ties (2, 2.0) keep their order
}

}  // namespace
}  // namespace cypher::operators::flow::tests::sort_test
