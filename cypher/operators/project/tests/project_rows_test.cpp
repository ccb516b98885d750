#include "cypher/operators/project/project_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/graph/store.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/operators/distinct_frames.h"

namespace cypher::operators::project::tests::project_rows_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using eval::testing::parse_expr;
using frame::Frame;
using frame::FrameValue;

// The projection as the general evaluator computes it, item by item: the
// answer every shortcut must give.
QueryExpected<std::vector<Frame>> reference(std::span<const Frame> rows,
                                            std::span<const ast::ProjectionItem> items, bool distinct,
                                            const ast::Expr* predicate, const core::graph::GraphAccess& graph,
                                            const frame::FrameLayout& layout) {
  std::vector<Frame> out;
  for (const Frame& row : rows) {
    Frame projected = frame::take_row_sized(layout.width());
    for (const ast::ProjectionItem& item : items) {
      const std::optional<size_t> slot = layout.slot_of(*item.alias);
      if (!slot) continue;
      auto value = eval::eval_expr(item.expr, row, graph, layout);
      if (!value) return std::unexpected(value.error());
      projected[*slot] = FrameValue::from_value(std::move(*value));
    }
    if (predicate != nullptr) {
      Frame seen = row.clone();
      for (size_t s = 0; s < seen.size(); ++s)
        if (!projected[s].is_null()) seen[s] = projected[s];
      auto keep = eval::eval_expr(*predicate, seen, graph, layout);
      if (!keep) return std::unexpected(keep.error());
      if (keep->is_null() || (keep->kind() == CypherValue::Kind::Bool && !keep->as_bool())) continue;
    }
    out.push_back(std::move(projected));
  }
  if (distinct) out = distinct_frames(std::move(out)).value();
  return out;
}

std::string text_of(const std::vector<Frame>& rows) {
  std::string out;
  for (const Frame& row : rows) {
    for (const FrameValue& cell : row.cells()) out += cell.to_value().fmt_debug() + " ";
    out += "\n";
  }
  return out;
}

class ProjectRows : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"n", "m", "r", "v", "x", "y", "z"}) layout.declare(name, 0);
    // Integer ages, a string age, a missing age, a float age; names on all.
    const std::vector<std::optional<PropertyValue>> ages = {
        PropertyValue(30),  PropertyValue(30), PropertyValue("old"), std::nullopt,
        PropertyValue(2.0), PropertyValue(-7), PropertyValue(30)};
    for (size_t i = 0; i < ages.size(); ++i) {
      std::vector<PropertyMap::Entry> entries{{"name", PropertyValue(fmt::format("p{}", i))}};
      if (ages[i]) entries.emplace_back("age", *ages[i]);
      nodes.push_back(*store.create_node({}, PropertyMap(std::move(entries))));
    }
    edge = *store.create_edge(nodes[0], nodes[1], "T", PropertyMap({{"since", PropertyValue(2020)}}));
    bare_edge = *store.create_edge(nodes[1], nodes[2], "T", PropertyMap());
  }

  // Rows over nodes in runs (so the memo serves), with m on another node,
  // r on a relationship, and v on a plain value.
  std::vector<Frame> rows(bool with_odd_cells) {
    std::vector<Frame> out;
    const size_t order[] = {0, 0, 1, 5, 5, 6, 3, 4, 2, 1};
    for (size_t i = 0; i < std::size(order); ++i) {
      Frame row = frame::take_row_sized(layout.width());
      row[0] = FrameValue::from_value(CypherValue(nodes[order[i]]));
      row[1] = FrameValue::from_value(CypherValue(nodes[(order[i] + 1) % nodes.size()]));
      const core::EdgeTypeId t{*store.interner().lookup("T")};
      row[2] =
          FrameValue::from_value(i % 2 == 0 ? CypherValue(CypherEdgeRef{edge, t, nodes[0], nodes[1]})
                                            : CypherValue(CypherEdgeRef{bare_edge, t, nodes[1], nodes[2]}));
      row[3] = FrameValue::from_value(CypherValue(static_cast<int64_t>(i % 3)));
      out.push_back(std::move(row));
    }
    if (with_odd_cells) {
      out[2][0] = FrameValue();  // an unbound node
      out[4][0] = FrameValue::from_value(
          stored_values::materialize(CypherValue(nodes[5]), store));  // a full node value
      out[6][1] = FrameValue::from_value(CypherValue(7));             // not an entity
    }
    return out;
  }

  core::graph::GraphStore store;
  frame::FrameLayout layout;
  std::vector<core::NodeId> nodes;
  core::EdgeId edge, bare_edge;
};

using ItemTexts = std::vector<std::pair<const char*, const char*>>;  // (expression, column)

// The items of `texts`, and their text appended to `trace`.
std::vector<ast::ProjectionItem> items_of(const ItemTexts& texts, std::string& trace) {
  std::vector<ast::ProjectionItem> items;
  for (const auto& [expr, column] : texts) {
    items.push_back(ast::ProjectionItem{parse_expr(expr), std::string(column), std::nullopt});
    trace += fmt::format("{} AS {}, ", expr, column);
  }
  return items;
}

struct Case {
  ItemTexts items;
  bool distinct = false;
  const char* predicate = nullptr;
};

// Every road (record groups, direct reads with the memo, integer columns,
// the distinct integer column) gives the rows and errors of the general
// evaluator: over ints, strings, missing keys, unbound and odd cells.
TEST_F(ProjectRows, ShortcutsGiveTheGeneralRows) {
  const Case cases[] = {
      {{{"n.age", "x"}}},
      {{{"n.age", "x"}}, true},
      {{{"n.name", "x"}, {"n.age", "y"}}},
      {{{"n.age", "x"}, {"n.age", "y"}, {"m.age", "z"}}},
      {{{"n.age", "x"}, {"m.age", "y"}}, true},
      {{{"r.since", "x"}, {"r.since", "y"}}},
      {{{"r.since", "x"}}},
      {{{"n.age", "x"}, {"v", "y"}}, false, "x = 30 OR y = 2"},
      {{{"n.age", "x"}}, true, "v > 0"},
      {{{"n.nokey", "x"}, {"n", "y"}}},
      {{{"n.age + 1", "x"}}},
  };
  for (bool odd : {false, true}) {
    for (const Case& c : cases) {
      std::string trace;
      const std::vector<ast::ProjectionItem> items = items_of(c.items, trace);
      SCOPED_TRACE(fmt::format("{}distinct={} where={} odd={}", trace, c.distinct,
                               c.predicate ? c.predicate : "", odd));
      std::optional<ast::Expr> predicate;
      if (c.predicate != nullptr) predicate = parse_expr(c.predicate);
      const ast::Expr* where = predicate ? &*predicate : nullptr;
      const std::vector<Frame> input = rows(odd);
      auto want = reference(input, items, c.distinct, where, store, layout);
      auto got = project_rows(input, items, c.distinct, where, store, layout);
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
      if (want)
        EXPECT_EQ(text_of(*got), text_of(*want));
      else
        EXPECT_EQ(got.error().kind(), want.error().kind());
    }
  }
}

// A node the graph no longer holds fails as the evaluator fails, whether
// its property is read directly or in a group.
TEST_F(ProjectRows, DeletedNodeFailsAsTheEvaluatorDoes) {
  std::vector<Frame> input = rows(false);
  input[3][0] = FrameValue::from_value(CypherValue(core::NodeId{999}));
  for (const auto& columns :
       {std::vector<const char*>{"n.age"}, std::vector<const char*>{"n.age", "n.name"}}) {
    std::vector<ast::ProjectionItem> items;
    const char* names[] = {"x", "y"};
    for (size_t i = 0; i < columns.size(); ++i)
      items.push_back(ast::ProjectionItem{parse_expr(columns[i]), std::string(names[i]), std::nullopt});
    auto got = project_rows(input, items, false, nullptr, store, layout);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), QueryError::Kind::EntityNotFound);
  }
}

TEST_F(ProjectRows, NoInputRowsGiveNoRows) {
  std::vector<ast::ProjectionItem> items{
      ast::ProjectionItem{parse_expr("n.age"), std::string("x"), std::nullopt}};
  const ast::Expr where = parse_expr("x > 1");
  for (bool distinct : {false, true}) {
    auto got = project_rows({}, items, distinct, &where, store, layout);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

// A view of a store that counts the integer column reads of the shortcuts
// and the reads of single nodes holding `key` that the general evaluation
// makes: a call that took a shortcut made none of the latter.
class ReadCounts final
    : public core::graph::ForwardingGraphAccess<ReadCounts, core::graph::ReadOnlyGraphAccess> {
 public:
  using Forwarding = core::graph::ForwardingGraphAccess<ReadCounts, core::graph::ReadOnlyGraphAccess>;
  ReadCounts(const core::graph::GraphStore& store, std::vector<core::NodeId> holders)
      : store_(store), holders_(std::move(holders)) {}
  const core::graph::GraphAccess* as_sync_graph() const override { return nullptr; }

  core::StorageResult<core::graph::NodeRecordRef> get_node(core::NodeId id) const override {
    note(id);
    return Forwarding::get_node(id);
  }
  core::StorageResult<std::optional<PropertyValue>> node_property(core::NodeId id,
                                                                  std::string_view key) const override {
    note(id);
    return Forwarding::node_property(id, key);
  }
  core::StorageResult<std::optional<PropertyValue>> node_property_by_key_id(core::NodeId id,
                                                                            uint32_t key) const override {
    note(id);
    return Forwarding::node_property_by_key_id(id, key);
  }
  void node_properties_batch(std::span<const core::NodeId> ids, std::span<const uint32_t> keys,
                             std::span<std::optional<PropertyValue>> out) const override {
    for (const core::NodeId id : ids) note(id);
    Forwarding::node_properties_batch(ids, keys, out);
  }
  void node_int_properties_batch(std::span<const core::NodeId> ids, std::span<const uint32_t> keys,
                                 std::span<int64_t> values, std::span<uint8_t> present) const override {
    ++column_reads;
    Forwarding::node_int_properties_batch(ids, keys, values, present);
  }

  mutable size_t column_reads = 0;
  mutable size_t holder_reads = 0;

 private:
  friend Forwarding;
  static constexpr bool kOwnedRecords = false;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    return fn(store_);
  }
  void note(core::NodeId id) const {
    if (std::find(holders_.begin(), holders_.end(), id) != holders_.end()) ++holder_reads;
  }

  const core::graph::GraphStore& store_;
  std::vector<core::NodeId> holders_;
};

// Data the integer shortcuts take: node rows whose key is an integer or
// missing (every other test row set holds a text, a float or a full node
// somewhere, and the shortcuts give up). Each case is answered by a
// shortcut alone, with the general evaluation's rows; where a value of
// another kind hides among the integers, the shortcut gives up.
TEST(ProjectRowsIntegerShortcuts, AnswerAsTheGeneralEvaluation) {
  core::graph::GraphStore store;
  frame::FrameLayout layout;
  for (const char* name : {"n", "m", "x", "y", "z"}) layout.declare(name, 0);
  // age: integers, one node without; score: integers; odd: integers and
  // one float; name: texts.
  struct Node {
    std::optional<int64_t> age;
    int64_t score;
    PropertyValue odd;
  };
  const Node data[] = {{30, 1, PropertyValue(1)},           {30, 5, PropertyValue(2)},
                       {std::nullopt, 5, PropertyValue(3)}, {-7, 2, PropertyValue(1)},
                       {41, 1, PropertyValue(2.5)},         {INT64_MIN, 9, PropertyValue(4)}};
  std::vector<core::NodeId> nodes;
  for (size_t i = 0; i < std::size(data); ++i) {
    std::vector<PropertyMap::Entry> entries{{"score", PropertyValue(data[i].score)},
                                            {"odd", data[i].odd},
                                            {"name", PropertyValue(fmt::format("p{}", i))}};
    if (data[i].age) entries.emplace_back("age", PropertyValue(*data[i].age));
    nodes.push_back(*store.create_node({}, PropertyMap(std::move(entries))));
  }
  std::vector<core::NodeId> holders = nodes;
  std::erase(holders, nodes[2]);  // the one without an age
  // Rows in runs, out of order; m on the next node; with `nulls`, n unbound
  // in two rows (never the first).
  auto rows = [&](bool nulls) {
    std::vector<Frame> out;
    const size_t order[] = {0, 0, 3, 2, 5, 1, 4, 3, 2, 0, 5};
    for (size_t i = 0; i < std::size(order); ++i) {
      Frame row = frame::take_row_sized(layout.width());
      if (!nulls || (i != 4 && i != 7)) row[0] = FrameValue::from_value(CypherValue(nodes[order[i]]));
      row[1] = FrameValue::from_value(CypherValue(nodes[(order[i] + 1) % nodes.size()]));
      out.push_back(std::move(row));
    }
    return out;
  };
  struct Case {
    ItemTexts items;
    bool distinct;
    bool nulls;
    bool shortcut;  // answered by a shortcut alone
  };
  const Case cases[] = {
      // The distinct integer column.
      {{{"n.age", "x"}}, true, false, true},
      // The integer columns, one read per (variable, key).
      {{{"n.age", "x"}}, false, false, true},
      {{{"n.age", "x"}}, false, true, true},
      {{{"n.age", "x"}}, true, true, true},
      {{{"n.age", "x"}, {"n.age", "y"}, {"m.score", "z"}}, false, true, true},
      {{{"n.score", "x"}, {"m.age", "y"}}, true, false, true},
      {{{"n.age", "x"}, {"n.score", "y"}}, true, true, true},
      // A float among the integers, texts only: the general evaluation.
      {{{"n.odd", "x"}}, true, false, false},
      {{{"n.odd", "x"}, {"n.age", "y"}}, false, false, false},
      {{{"n.name", "x"}}, false, true, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    const std::vector<ast::ProjectionItem> items = items_of(c.items, trace);
    SCOPED_TRACE(fmt::format("{}distinct={} nulls={}", trace, c.distinct, c.nulls));
    const std::vector<Frame> input = rows(c.nulls);
    auto want = reference(input, items, c.distinct, nullptr, store, layout);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    const ReadCounts counted(store, holders);
    auto got = project_rows(input, items, c.distinct, nullptr, counted, layout);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(text_of(*got), text_of(*want));
    if (c.shortcut) {
      EXPECT_GE(counted.column_reads, 1u);
      EXPECT_EQ(counted.holder_reads, 0u);
    } else {
      EXPECT_GT(counted.holder_reads, 0u);
    }
  }
}

}  // namespace
}  // namespace cypher::operators::project::tests::project_rows_test
