#include "cypher/operators/project/project_rows.h"

#include <gtest/gtest.h>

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

struct Case {
  std::vector<std::pair<const char*, const char*>> items;  // (expression, column)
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
      std::vector<ast::ProjectionItem> items;
      std::string trace;
      for (const auto& [expr, column] : c.items) {
        items.push_back(ast::ProjectionItem{parse_expr(expr), std::string(column), std::nullopt});
        trace += fmt::format("{} AS {}, ", expr, column);
      }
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

}  // namespace
}  // namespace cypher::operators::project::tests::project_rows_test
